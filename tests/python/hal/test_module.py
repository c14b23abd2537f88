from tarvio import hal


def test_docstring_and_registration_order():
    assert hal.__doc__ == "Python bindings for libtvo-hal"
    names = [n for n in vars(hal) if not n.startswith("__")]
    expected = ["IMU", "AnalogSensor", "DigitalSensor", "ButtonGroup", "IMotor", "Motor", "Servo"]
    assert [n for n in names if n in expected] == expected
    assert names[: len(expected)] == expected


def test_import_fails_when_foundation_cannot_be_imported(run_python):
    result = run_python(
        "import sys\n"
        "sys.modules['tarvio.foundation'] = None\n"
        "try:\n"
        "    import tarvio.hal\n"
        "except ImportError as e:\n"
        "    print(e, '|', type(e.__cause__).__name__, '|', 'tarvio.hal' in sys.modules)\n"
    )
    assert result.stdout.strip() == "initialization failed | ModuleNotFoundError | False", result.stderr


def test_classes_print_as_default_objects():
    servo = hal.Servo(3)
    assert repr(servo).startswith("<tarvio.hal.Servo object at 0x")
