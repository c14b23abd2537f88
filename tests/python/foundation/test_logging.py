import pickle

import pytest

from tarvio import foundation as fd

MOTOR = "modules/libtvo-hal/src/Motor"
DRIVE = "modules/libtvo-drive/src/drive"


@pytest.fixture(autouse=True)
def clean_filters():
    fd.clear_filters()
    yield
    fd.clear_filters()


def test_level_is_a_plain_enumeration():
    assert fd.Level.info != 2
    assert int(fd.Level.info) == 2
    assert fd.Level.warn == fd.Level(3)
    assert list(fd.Level.__members__) == ["trace", "debug", "info", "warn", "error", "critical", "off"]
    assert pickle.loads(pickle.dumps(fd.Level.error)) == fd.Level.error
    assert repr(fd.Level.info) == "<Level.info: 2>" and str(fd.Level.info) == "Level.info"
    assert not hasattr(fd, "trace")  # members stay inside the enumeration
    with pytest.raises(TypeError):
        fd.Level.info < fd.Level.warn
    with pytest.raises(TypeError):
        fd.set_global_level(2)
    with pytest.raises(TypeError):
        fd.set_file_level(None, fd.Level.info)
    fd.set_global_level(fd.Level.info)


def test_file_and_package_filters_apply_to_filtered_logging(capfd):
    fd._log_filtered(fd.Level.debug, MOTOR, "hidden")
    fd.set_file_level("Motor", fd.Level.debug)
    fd._log_filtered(fd.Level.debug, MOTOR, "motor debug {}")
    fd._log_filtered(fd.Level.debug, DRIVE, "drive hidden")
    fd.set_package_level(b"libtvo-drive", fd.Level.debug)
    fd._log_filtered(fd.Level.debug, DRIVE, "drive shown")
    fd.clear_package_level("libtvo-drive")
    fd._log_filtered(fd.Level.debug, DRIVE, "drive hidden again")
    err = capfd.readouterr().err
    assert "hidden" not in err
    assert "motor debug {}" in err and MOTOR in err
    assert "drive shown" in err


def test_unfiltered_functions_follow_only_the_logger_level(capfd):
    fd.set_file_level("Motor", fd.Level.debug)
    fd.set_package_level("tarvio", fd.Level.trace)
    fd.debug("plain debug")
    fd.info("plain info {}")
    fd.set_global_level(fd.Level.debug)
    fd.debug("now debug shows")
    err = capfd.readouterr().err
    assert "plain debug" not in err
    assert "plain info {}" in err
    assert "now debug shows" in err
    with pytest.raises(TypeError):
        fd.info(None)
    with pytest.raises(TypeError):
        fd._log_filtered(fd.Level.info, None, "x")


def test_file_log_level_is_independent_of_console_filters():
    assert fd.get_file_log_level() == fd.Level.trace
    fd.set_file_log_level(fd.Level.warn)
    fd.clear_filters()
    assert fd.get_file_log_level() == fd.Level.warn
    fd.set_file_log_level(fd.Level.trace)
    assert isinstance(fd.get_file_log_level(), fd.Level)


def test_docstring_layout():
    assert (
        "\n        Remove the log level filter for a specific source file.\n\n        Args:\n"
        "            filename: The source file basename to clear\n    ") in fd.clear_file_level.__doc__
    assert ("            level: The minimum level for the file sink (e.g. Level.trace,\n"
            "                Level.debug, Level.info)\n    ") in fd.set_file_log_level.__doc__
    assert "Initialize and enable the logging system" in fd.initialize_logging.__doc__
    assert "Log a message with severity level warn" in fd.warn.__doc__
