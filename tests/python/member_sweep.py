"""Calls every member of every class of one tarvio module with objects it must not run on.

Run as a program: member_sweep.py <module>. Every class is found by introspection, so
members added later are swept too. For each class:

- creating an object without its constructor (Cls.__new__(Cls) and the other routes to
  the allocator) raises TypeError;
- every method and every property getter and setter, called with None as the object and
  with a half-made object (made through a subclass whose __init__ skips the class's own),
  with no further argument and with one, raises TypeError.

The binding layer's enumerations keep their own members and their __new__ (unpickling
needs it): their members are called the same way and must only leave the process alive.

Prints one line per fault and exits 1 when there is any; every call is announced on
standard error first, so a crash names the member that caused it.
"""

import importlib
import inspect
import sys

MODULES = ["foundation", "map", "sim", "hal", "kinematics", "drive", "quadroll", "localization", "irline", "async"]
EXTRA_ARGUMENTS = [(), (0,)]


def classes_of(module):
    """The classes a module defines, its submodules' and nested classes included."""
    found = []

    def walk(namespace):
        for value in vars(namespace).values():
            if inspect.ismodule(value) and value.__name__.startswith(module.__name__ + "."):
                walk(value)
            elif (isinstance(value, type) and value.__module__.startswith(module.__name__)
                  and not issubclass(value, BaseException) and value not in found):
                found.append(value)
                walk(value)

    walk(module)
    return found


def is_enumeration(cls):
    return "__entries" in vars(cls)


def members_of(cls):
    """(label, function taking the object first) for each method and property accessor."""
    for name, value in vars(cls).items():
        if name in ("__new__", "__init__"):
            continue
        if isinstance(value, property):
            if type(value) is not property:  # a class-level (static) property takes the class
                continue
            for accessor in ("fget", "fset"):
                if getattr(value, accessor) is not None:
                    yield f"{name}.{accessor}", getattr(value, accessor)
        elif type(value).__name__ == "instancemethod":
            yield name, value.__func__


def half_made(cls):
    """An object of a subclass of cls whose constructor never ran, and the faults seen making it."""
    kept = []

    class SkipsTheConstructor(cls):
        def __init__(self, *args, **kwargs):
            kept.append(self)

    try:
        SkipsTheConstructor()
    except TypeError:
        pass
    else:
        return kept[0], [f"{cls.__qualname__}: a subclass skipping __init__ was accepted"]
    return kept[0], []


def refusals_of_new(cls):
    """Faults: routes to an object without a constructor that do not raise TypeError."""
    faults = []
    routes = {
        "Cls.__new__(Cls)": lambda: cls.__new__(cls),
        "object.__new__(Cls)": lambda: object.__new__(cls),
        "pybind11_object.__new__(Cls)": lambda: cls.__mro__[-2].__new__(cls),
        "type.__call__(Cls)": lambda: type.__call__(cls),
    }
    for route, make in routes.items():
        try:
            make()
        except TypeError:
            continue
        except Exception as error:  # noqa: BLE001 - reported as a fault
            faults.append(f"{cls.__qualname__}: {route} raised {type(error).__name__}, not TypeError")
        else:
            faults.append(f"{cls.__qualname__}: {route} made an object")
    return faults


def sweep(module_name):
    for name in MODULES:
        importlib.import_module("tarvio." + name)
    module = importlib.import_module("tarvio." + module_name)
    faults = []
    calls = 0
    for cls in classes_of(module):
        enumeration = is_enumeration(cls)
        if enumeration:
            objects = {"None": None, "Cls.__new__(Cls)": cls.__new__(cls)}
        else:
            faults += refusals_of_new(cls)
            made, making_faults = half_made(cls)
            faults += making_faults
            objects = {"None": None, "a half-made object": made}
        for label, function in members_of(cls):
            for described, obj in objects.items():
                for extra in EXTRA_ARGUMENTS:
                    call = f"{cls.__qualname__}.{label} with {described} and {len(extra)} more argument(s)"
                    print(call, file=sys.stderr, flush=True)
                    calls += 1
                    try:
                        function(obj, *extra)
                    except TypeError:
                        continue
                    except Exception as error:  # noqa: BLE001 - reported as a fault
                        outcome = f"raised {type(error).__name__}"
                    else:
                        outcome = "returned"
                    if not enumeration:
                        faults.append(f"{call}: {outcome}, not TypeError")
    for fault in faults:
        print(fault)
    print(f"calls: {calls}", file=sys.stderr)
    return calls, faults


if __name__ == "__main__":
    swept, found = sweep(sys.argv[1])
    sys.exit(1 if found or swept == 0 else 0)
