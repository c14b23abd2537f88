import math
import os
import shutil
import subprocess
import sys
import textwrap

import numpy
import pytest
import yaml

from tarvio import map as tmap
from tarvio import sim
from tarvio.irline import IRSensor, IRSensorCalibration
from tarvio.sim import mock

LINE_X_CM = 55.0
SENSOR_FORWARD_CM = 5.0


@pytest.fixture
def line_table():
    """A simulated robot whose two front line sensors (ports 0 and 1) start on a
    6 cm wide line and leave it when the robot drives forward."""
    table = tmap.WorldMap.from_ftmap(
        {
            "format": "flowchart-table-map",
            "version": 1,
            "table": {"widthCm": 200, "heightCm": 100},
            "lines": [{"kind": "line", "startX": LINE_X_CM, "startY": 0, "endX": LINE_X_CM, "endY": 100, "widthCm": 6}],
        }
    )
    mock.configure(sim.RobotConfig(), sim.SimMotorMap(), table, sim.Pose2D(LINE_X_CM - SENSOR_FORWARD_CM, 50.0, 0.0))
    for port, strafe_cm in ((0, 2.0), (1, -2.0)):
        mock.attach_line_sensor(port, SENSOR_FORWARD_CM, strafe_cm)
    yield table
    mock.set_motor_command(0, 0)
    mock.set_motor_command(1, 0)
    mock.enable_auto_tick(False)
    mock.detach()


def drive_forward():
    # Reads advance the simulator by the time elapsed since the last read.
    mock.enable_auto_tick(True)
    mock.set_motor_command(0, 30)
    mock.set_motor_command(1, 30)


def test_calibrates_over_a_simulated_line_and_stores_the_sets(line_table):
    sensors = [IRSensor(0), IRSensor(1)]
    assert [s.read() for s in sensors] == [1023, 1023]
    drive_forward()

    assert IRSensorCalibration.calibrateSensors(sensors, 0.5, False, "table2") is True

    for sensor in sensors:
        assert (sensor.whiteThreshold, sensor.blackThreshold) == (0.0, 1023.0)
    assert mock.pose().x > LINE_X_CM - SENSOR_FORWARD_CM + 3.0, "the robot left the line"
    # Fresh sensors take the stored sets back.
    del sensors
    fresh = [IRSensor(0), IRSensor(1)]
    assert IRSensorCalibration.calibrateSensors(fresh, 0.0, True, "table2") is True
    assert [(s.whiteThreshold, s.blackThreshold) for s in fresh] == [(0.0, 1023.0)] * 2


def test_sensors_classify_the_simulated_surface(line_table):
    sensor = IRSensor(0)
    sensor.setCalibration(900.0, 100.0)
    assert sensor.read() == 1023
    assert sensor.isOnBlack() and not sensor.isOnWhite()
    assert sensor.probabilityOfBlack() == 1.0 and sensor.probabilityOfWhite() == 0.0
    # The same sensor 20 cm before the line.
    mock.configure(sim.RobotConfig(), sim.SimMotorMap(), line_table, sim.Pose2D(LINE_X_CM - 25.0, 50.0, 0.0))
    mock.attach_line_sensor(0, SENSOR_FORWARD_CM, 0.0)
    assert sensor.read() == 0
    assert sensor.isOnWhite() and not sensor.isOnBlack()
    assert sensor.probabilityOfBlack() == 0.0 and sensor.probabilityOfWhite() == 1.0


def test_collect_values_reads_every_sensor_equally(line_table):
    values = IRSensorCalibration.collectValues([IRSensor(0), IRSensor(1)], 0.05)
    assert len(values) == 2 and len(values[0]) == len(values[1]) >= 1
    assert all(isinstance(v, float) for v in values[0])
    assert IRSensorCalibration.collectValues((IRSensor(2), IRSensor(3)), durationSeconds=0) == [[], []]


def test_no_time_to_sample_asks_for_a_retry(capfd, calibration_path):
    assert IRSensorCalibration.calibrateSensors([IRSensor(0)], 0.0) is False
    err = capfd.readouterr().err
    assert "Calibration aborted: no values provided." in err and "Retrying..." in err
    assert not calibration_path.exists()


def test_no_sensors(capfd, calibration_path):
    assert IRSensorCalibration.calibrateSensors([], 0.01) is False
    assert "No sensor values collected." in capfd.readouterr().err
    assert IRSensorCalibration.calibrateSensors([], usePre=True) is True
    assert not calibration_path.exists()


def test_defaults_of_the_static_methods():
    assert "durationSeconds: float = 5.0, usePre: bool = False, set_name: str = 'default'" in (
        IRSensorCalibration.calibrateSensors.__doc__
    )
    assert "durationSeconds: float = 5.0" in IRSensorCalibration.collectValues.__doc__


def test_cannot_be_instantiated():
    with pytest.raises(TypeError):
        IRSensorCalibration()


def test_stored_sets_are_applied(store_ir_sets):
    store_ir_sets({"lab_port0": (120, 880), "lab_port1": (90, 910)})
    sensors = [IRSensor(0), IRSensor(1)]
    assert IRSensorCalibration.calibrateSensors(sensors, usePre=True, set_name="lab") is True
    assert [(s.whiteThreshold, s.blackThreshold) for s in sensors] == [(120, 880), (90, 910)]


def test_missing_stored_set_fails_and_stores_nothing(capfd, calibration_path, store_ir_sets):
    text = store_ir_sets({"lab_port0": (120, 880)})
    sensors = [IRSensor(0), IRSensor(1)]
    assert IRSensorCalibration.calibrateSensors(sensors, usePre=True, set_name="lab") is False
    assert "lab_port1" in capfd.readouterr().err
    assert not any(s.isCalibrated() for s in sensors)
    assert calibration_path.read_text() == text


@pytest.mark.parametrize(
    "white, black, error",
    [
        (".nan", 880, None),
        (120, ".inf", None),
        ("-.inf", 880, None),
        ("dark", 880, RuntimeError),
    ],
)
def test_unusable_stored_set_changes_no_sensor(white, black, error, capfd, calibration_path, store_ir_sets):
    text = store_ir_sets({"lab_port0": (120, 880), "lab_port1": (white, black)})
    sensors = [IRSensor(0), IRSensor(1)]
    sensors[0].setCalibration(800.0, 200.0)
    if error:
        with pytest.raises(error):
            IRSensorCalibration.calibrateSensors(sensors, usePre=True, set_name="lab")
    else:
        assert IRSensorCalibration.calibrateSensors(sensors, usePre=True, set_name="lab") is False
        assert "Stored calibration for set 'lab_port1' holds a non-finite threshold." in capfd.readouterr().err
    assert (sensors[0].whiteThreshold, sensors[0].blackThreshold) == (200.0, 800.0)
    assert not sensors[1].isCalibrated()
    assert calibration_path.read_text() == text


def test_flow_style_file_is_rewritten_in_block_style(calibration_path):
    calibration_path.write_text(
        "team: {name: rovers, members: [ada, bo]}\n"
        "root: {ir-calibration: {default_port0: {black_tresh: 880, white_tresh: 120}}}\n"
    )
    assert IRSensorCalibration.calibrateSensors([IRSensor(0)], usePre=True) is True
    assert calibration_path.read_text() == (
        "team:\n  name: rovers\n  members:\n    - ada\n    - bo\n"
        "root:\n  ir-calibration:\n    default_port0:\n      black_tresh: 880\n      white_tresh: 120\n"
    )


def typed(value):
    """The loaded value with each scalar's type beside it, so that 1, 1.0 and True differ."""
    if isinstance(value, dict):
        return [(typed(key), typed(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [typed(item) for item in value]
    return type(value).__name__, value


UNTAGGED_TEXTS = (
    "team: {code: '0x10', ok: 'yes', off: \"off\", number: '012', version: '1.10', empty: '', tilde: '~',\n"
    "       hex: 0x10, flag: yes, octal: 012, release: 1.10, none: ~, 'null': null}\n"
    "members: ['ada', \"on\", bo, [N, 'n']]\n"
    "'12': {'true': 'false', lines: \"a\\nb\", tab: \"a\\tb\", separator: \"a\\u2028b\", next: \"a\\x85b\",\n"
    "       accent: 'Z\u00fcrich', apostrophe: \"it's\", done: \"done\\r\"}\n"
    "root: {ir-calibration: {lab_port0: {white_tresh: 120, black_tresh: 880}}}\n"
)
# A tagged value keeps its tag, and the escapes its text needs.
TAGGED_TEXTS = (
    'note: !!str "done\\r"\n'
    "ok: 'yes'\n"
    "code: '0x10'\n"
    'count: !!int "12"\n'
    'line: !<tag:yaml.org,2002:str> "a\\u2028b"\n'
    "root: {ir-calibration: {lab_port0: {white_tresh: 120, black_tresh: 880}}}\n"
)


# The file is shared with other programs: their values, quoted or plain, read the
# same to a YAML 1.1 reader after a store, although the store writes block style.
@pytest.mark.parametrize(
    "text, read_before, kept",
    [
        (UNTAGGED_TEXTS, {"code": "0x10", "hex": 16}, ["code: '0x10'", 'done: "done\\r"']),
        (TAGGED_TEXTS, {"note": "done\r", "count": 12}, ['note: !<tag:yaml.org,2002:str> "done\\r"', "ok: 'yes'"]),
    ],
    ids=["untagged", "tagged"],
)
def test_store_keeps_the_values_of_other_keys_for_a_yaml_1_1_reader(text, read_before, kept, calibration_path):
    calibration_path.write_text(text, encoding="utf-8")
    before = yaml.safe_load(calibration_path.read_text(encoding="utf-8"))
    flat = {**before, **before.get("team", {})}
    assert {key: flat[key] for key in read_before} == read_before

    assert IRSensorCalibration.calibrateSensors([IRSensor(0)], usePre=True, set_name="lab") is True

    after = calibration_path.read_text(encoding="utf-8")
    assert "{" not in after and all(line in after for line in kept)
    assert typed(yaml.safe_load(after)) == typed(before)


def test_file_of_several_documents_is_refused_and_kept(calibration_path):
    text = FLOW_SET + "---\nnote: 'kept'\n"
    calibration_path.write_text(text)
    with pytest.raises(RuntimeError, match="Cannot write the calibration file .*: it holds more than one YAML document"):
        IRSensorCalibration.calibrateSensors([IRSensor(0)], usePre=True)
    assert calibration_path.read_text() == text


# An alias is the anchored node itself: calibrating one set writes through a copy
# of its own, and every other place keeps its values.
@pytest.mark.parametrize(
    "text",
    [
        "shared: &S {white_tresh: 300, black_tresh: 700}\n"
        "root: {ir-calibration: {table2_port0: *S, table2_port1: *S}, cam-calibration: {table2_port0: *S}}\n",
        "q: &q '5'\nroot: {ir-calibration: {table2_port0: {white_tresh: *q, black_tresh: 7}}}\n",
        "root: {ir-calibration: {table2_port0: {white_tresh: &w 1, black_tresh: *w}, table2_port1: {white_tresh: *w}}}\n",
    ],
    ids=["shared set", "threshold aliasing a scalar", "thresholds sharing one node"],
)
def test_calibrating_one_set_changes_nothing_else(text, line_table, calibration_path):
    calibration_path.write_text(text)
    expected = yaml.safe_load(text)
    expected["root"]["ir-calibration"]["table2_port0"] = {"white_tresh": 0, "black_tresh": 1023}
    sensor = IRSensor(0)
    drive_forward()

    assert IRSensorCalibration.calibrateSensors([sensor], 0.5, False, "table2") is True

    assert yaml.safe_load(calibration_path.read_text()) == expected


def alias_chain(anchors, depth):
    """Anchors c1 to c<anchors>, each nesting `depth` sequences around the one before:
    the parser nests `depth` levels at a time, while the last anchor spells a tree
    anchors x depth levels deep."""
    lines = []
    for n in range(1, anchors + 1):
        inner = "leaf" if n == 1 else f"*c{n - 1}"
        lines.append(f"c{n}: &c{n} " + "[" * depth + inner + "]" * depth)
    return "\n".join(lines) + "\n"


# On a thread with a stack of 1 MiB, which holds the parser at its deepest but no
# call per level of the chain; in a child, so that a crash fails this test only.
DEEP_CHAIN_CHILD = textwrap.dedent(
    """
    import threading
    from tarvio import hal
    from tarvio.irline import IRSensor, IRSensorCalibration

    def calibrate():
        IRSensor(0)  # reads the file, migrating the legacy pair into "default"
        sensors = [IRSensor(1), IRSensor(2)]
        stored = IRSensorCalibration.calibrateSensors(sensors, 0.0, True, "lab")
        print(stored, [(s.whiteThreshold, s.blackThreshold) for s in sensors])

    threading.stack_size(1 << 20)
    thread = threading.Thread(target=calibrate)
    thread.start()
    thread.join()
    """
)


def test_sets_that_share_a_deep_alias_chain_are_read_and_stored(working_directory, calibration_path):
    # 20,000 levels through aliases in 60 KB of text.
    text = alias_chain(1250, 16) + (
        "d: &D {x: *c1250}\n"
        "s: &S {white_tresh: 1, black_tresh: 2, x: *c1250}\n"
        "root: {ir-calibration: {white_tresh: 3, black_tresh: 4, default: *D, lab_port1: *S, lab_port2: *S}}\n"
    )
    calibration_path.write_text(text)
    result = subprocess.run(
        [sys.executable, "-c", DEEP_CHAIN_CHILD], cwd=working_directory, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "True [(1.0, 2.0), (1.0, 2.0)]"
    after = calibration_path.read_text()
    assert "    default:\n      x: *1250\n      white_tresh: 3\n      black_tresh: 4\n" in after
    assert after.count("leaf") == 1, "the chain is written once"


# yaml-cpp would write these keys on a line of their own, and the file would no
# longer load: the store refuses the write and keeps the file as it was.
@pytest.mark.parametrize("key", ["? !t [a]\n: 1\n", "? &e []\n: *e\n"], ids=["tagged", "anchored"])
def test_store_that_would_not_read_back_raises_and_keeps_the_file(key, working_directory, calibration_path):
    text = key + "root: {ir-calibration: {lab_port0: {white_tresh: 120, black_tresh: 880}}}\n"
    calibration_path.write_text(text)
    with pytest.raises(RuntimeError, match="Cannot write the calibration file .* would not read back"):
        IRSensorCalibration.calibrateSensors([IRSensor(0)], usePre=True, set_name="lab")
    assert calibration_path.read_text() == text
    assert os.listdir(working_directory) == [calibration_path.name]
    IRSensor(0)  # the file still loads


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


@pytest.mark.parametrize("flag", [True, numpy.True_, Truthy(True), [0], 1])
def test_use_pre_takes_any_true_value(flag, store_ir_sets):
    store_ir_sets({"default_port0": (120, 880)})
    assert IRSensorCalibration.calibrateSensors([IRSensor(0)], 0.0, flag) is True


@pytest.mark.parametrize("flag", [False, numpy.False_, None, Truthy(False), [], 0])
def test_use_pre_takes_any_false_value(flag, store_ir_sets):
    # Without stored sets, a false flag samples (for no time) and fails.
    store_ir_sets({"default_port0": (120, 880)})
    assert IRSensorCalibration.calibrateSensors([IRSensor(0)], 0.0, flag) is False


@pytest.mark.parametrize("sensors", ["ab", b"ab", [None], [IRSensor, 3]])
def test_sensor_list_must_hold_sensors(sensors):
    with pytest.raises(TypeError):
        IRSensorCalibration.collectValues(sensors, 0.0)
    with pytest.raises(TypeError):
        IRSensorCalibration.calibrateSensors(sensors, 0.0)


@pytest.mark.parametrize("duration", [math.nan, math.inf])
def test_duration_must_be_finite(duration):
    with pytest.raises(ValueError):
        IRSensorCalibration.collectValues([IRSensor(0)], duration)


def test_unwritable_file_raises_and_keeps_the_old_one(working_directory, calibration_path, store_ir_sets):
    # A file-size limit below the new file's size makes the write fail for any
    # user, including root; it runs in a child so pytest's own files are spared.
    store_ir_sets({"default_port0": (120, 880)})
    before = calibration_path.read_bytes()
    code = textwrap.dedent(
        """
        import resource, signal
        from tarvio import hal
        from tarvio.irline import IRSensor, IRSensorCalibration
        sensor = IRSensor(0)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        try:
            IRSensorCalibration.calibrateSensors([sensor], usePre=True)
        except RuntimeError as error:
            print("RuntimeError:", error)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=working_directory, capture_output=True, text=True, timeout=60
    )
    assert "RuntimeError: Cannot write the calibration file" in result.stdout, result.stderr
    assert calibration_path.read_bytes() == before
    assert os.listdir(working_directory) == [calibration_path.name]


def test_symbolic_link_is_followed(working_directory, calibration_path, store_ir_sets):
    (working_directory / "shared").mkdir()
    store_ir_sets({"default_port0": (120, 880)})
    calibration_path.rename(working_directory / "shared" / "ir.yml")
    calibration_path.symlink_to("shared/ir.yml")
    assert IRSensorCalibration.calibrateSensors([IRSensor(0)], usePre=True) is True
    assert calibration_path.is_symlink()
    assert "default_port0" in (working_directory / "shared" / "ir.yml").read_text()


FLOW_SET = "root: {ir-calibration: {default_port0: {white_tresh: 120, black_tresh: 880}}}\n"
BLOCK_SET = "root:\n  ir-calibration:\n    default_port0:\n      white_tresh: 120\n      black_tresh: 880\n"
DENIED = "RuntimeError: Cannot write the calibration file './tarvio.calibration.yml': Permission denied"
UNPRIVILEGED_ID = 65534  # nobody
STORE_BACK = textwrap.dedent(
    """
    from tarvio import hal
    from tarvio.irline import IRSensor, IRSensorCalibration
    try:
        print(IRSensorCalibration.calibrateSensors([IRSensor(0)], usePre=True))
    except RuntimeError as error:
        print("RuntimeError:", error)
    """
)


def unprivileged_command(runner):
    """The command prefix that runs Python under the file permissions of an
    ordinary user. Root may write any file whatever its permission bits say, so
    permissions cannot be observed by a root process; but without its
    capabilities, root is held to them like any user."""
    root = os.geteuid() == 0
    if runner == "this user":
        if root:
            pytest.skip("running as root, which may write any file: permissions cannot be observed "
                        "(the 'root without capabilities' variant runs this case)")
        return []
    if not root:
        pytest.skip("only root can drop root's capabilities (the 'this user' variant runs this case)")
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("setpriv (util-linux) is needed to drop root's capabilities")
    return [setpriv, "--bounding-set", "-all", "--inh-caps", "-all"]


@pytest.mark.parametrize("runner", ["this user", "root without capabilities"])
@pytest.mark.parametrize(
    "directory_mode, file_mode, foreign_owner, said, after",
    [
        pytest.param(0o755, 0o444, False, DENIED, FLOW_SET, id="read-only file"),
        pytest.param(0o555, 0o644, False, "True", BLOCK_SET, id="read-only directory"),
        pytest.param(0o755, 0o666, True, "True", BLOCK_SET, id="another user's file"),
    ],
)
def test_calibration_file_keeps_its_permissions(
    runner, directory_mode, file_mode, foreign_owner, said, after, working_directory
):
    # A read-only file is refused even where its directory would allow replacing
    # it; a writable file is written in place where a new file cannot be created
    # or could not keep the old one's owner.
    command = unprivileged_command(runner)
    if foreign_owner and runner == "this user":
        pytest.skip("needs a file of another user, which only root can arrange")
    directory = working_directory / "calibration"
    directory.mkdir()
    path = directory / "tarvio.calibration.yml"
    path.write_text(FLOW_SET)
    path.chmod(file_mode)
    if foreign_owner:
        os.chown(path, UNPRIVILEGED_ID, UNPRIVILEGED_ID)
    before = path.stat()
    directory.chmod(directory_mode)
    try:
        result = subprocess.run(
            command + [sys.executable, "-c", STORE_BACK], cwd=directory, capture_output=True, text=True, timeout=60
        )
        entries = os.listdir(directory)
    finally:
        directory.chmod(0o755)
    assert result.stdout.strip() == said, result.stderr
    assert path.read_text() == after
    now = path.stat()
    assert (now.st_mode, now.st_uid, now.st_gid) == (before.st_mode, before.st_uid, before.st_gid)
    assert entries == [path.name], "no temporary file left behind"
