"""tarvio: program small wheeled competition robots, on the robot or on a simulated table.

The package imports nothing by itself: import the modules you need
(``tarvio.foundation``, ``tarvio.hal``, ``tarvio.sim``, ...).
"""
