from mecanum_support import robot, speed_mode, table  # noqa: F401
