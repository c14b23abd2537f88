import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from tarvio import localization as loc

import _localization_testing as scripted

RECORD = "LIBTVO_RECORD_LOCALIZATION"
PATH = "LIBTVO_RECORDING_PATH"
HZ = "LIBTVO_RECORDING_HZ"
MISSING_PATH_NOTICE = (
    "[localization::Recorder] LIBTVO_RECORD_LOCALIZATION is set but LIBTVO_RECORDING_PATH is empty — disabled.\n"
)


@pytest.fixture
def environment(monkeypatch):
    for name in (RECORD, PATH, HZ):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def read_lines(path):
    return path.read_text().splitlines()


def header_of(path):
    return json.loads(read_lines(path)[0])


@pytest.mark.parametrize(
    ("value", "records"),
    [(None, False), ("", False), ("0", False), ("false", False), ("FALSE", False),
     ("False", True), ("1", True), ("true", True), ("00", True)],
    ids=["unset", "empty", "zero", "false", "FALSE", "False", "one", "true", "double-zero"],
)
def test_recording_switch_variable(environment, make_service, odometry, tmp_path, capfd, value, records):
    if value is not None:
        environment.setenv(RECORD, value)
    path = tmp_path / "auto.jsonl"
    environment.setenv(PATH, str(path))
    service = make_service(odometry)
    assert loc._auto_enable_recording(service) is records
    assert path.exists() is records
    assert capfd.readouterr().err == ""


def test_request_without_a_path_is_refused_with_a_notice(environment, make_service, odometry, capfd):
    environment.setenv(RECORD, "1")
    environment.setenv(PATH, "")
    assert loc._auto_enable_recording(make_service(odometry)) is False
    assert capfd.readouterr().err == MISSING_PATH_NOTICE


@pytest.mark.parametrize(
    ("value", "rate"),
    [(None, 20), ("", 20), ("15hz", 15), ("  7.5", 7.5), ("fast", 20), ("1e999", 20), ("-5", 20), ("0", 20)],
    ids=["unset", "empty", "trailing-text", "leading-blanks", "no-number", "out-of-range", "negative", "zero"],
)
def test_recording_rate_variable(environment, odometry, tmp_path, value, rate):
    path = tmp_path / "rate.jsonl"
    environment.setenv(RECORD, "yes")
    environment.setenv(PATH, str(path))
    if value is not None:
        environment.setenv(HZ, value)
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1))
    assert loc._auto_enable_recording(service, robot_json='{"name":"r"}', particle_count_hint=64, tick_hz=50.0)
    del service  # closes the recording
    header = header_of(path)
    assert (header["record_hz"], header["tick_hz"], header["particle_count"]) == (rate, 50, 64)
    assert header["robot"] == {"name": "r"}
    assert header["notes"] == ""


def test_auto_enable_without_a_service_raises_an_empty_runtime_error(environment):
    environment.setenv(RECORD, "1")
    with pytest.raises(RuntimeError, match="^$"):
        loc._auto_enable_recording(None)


def test_environment_changes_from_other_threads_while_auto_enabling(environment, make_service, odometry, tmp_path):
    environment.setenv(RECORD, "1")
    environment.setenv(PATH, str(tmp_path / "a.jsonl"))
    service = make_service(odometry)
    done = threading.Event()

    def flip():
        while not done.is_set():
            os.environ[PATH] = str(tmp_path / "b.jsonl")
            os.environ[PATH] = str(tmp_path / "a.jsonl")
            os.environ[HZ] = "10"
            del os.environ[HZ]

    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        for _ in range(50):
            assert loc._auto_enable_recording(service) is True
    finally:
        done.set()
        flipper.join(timeout=10)


@pytest.mark.parametrize("again", ["enable_recording", "_auto_enable_recording"])
def test_recording_again_to_the_same_path_gives_one_clean_recording(environment, make_service, odometry, tmp_path,
                                                                    again):
    path = tmp_path / "again.jsonl"
    for name, value in ((RECORD, "1"), (PATH, str(path)), (HZ, "1000")):
        environment.setenv(name, value)
    service = make_service(odometry, particle_count=2)
    assert service.enable_recording(str(path), record_hz=1000.0, tick_hz=1000.0)
    assert odometry.await_reads(100)
    if again == "enable_recording":
        assert service.enable_recording(str(path), record_hz=1000.0, tick_hz=1000.0)
    else:
        assert loc._auto_enable_recording(service, tick_hz=1000.0)
    assert odometry.await_reads(5)  # a shorter second recording: the first one's last writes would lie beyond it
    service.stop()
    assert service.enable_recording(str(tmp_path / "next.jsonl"))  # closes the second recording
    data = path.read_bytes()
    assert b"\0" not in data
    records = [json.loads(line) for line in data.decode().splitlines()]
    assert [record["kind"] for record in records] == ["header"] + ["frame"] * (len(records) - 1)
    assert len(records) >= 5


@pytest.mark.parametrize("second", ["made-again", "another-live-service", "through-a-symlink"])
def test_services_recording_to_one_file_leave_one_intact_recording(environment, tmp_path, capfd, second):
    path = tmp_path / "shared.jsonl"
    (tmp_path / "link.jsonl").symlink_to(path)
    environment.setenv(RECORD, "1")
    environment.setenv(HZ, "1000")

    def make(hint, where, ticks):
        environment.setenv(PATH, str(where))
        odometry = scripted.ScriptedOdometry()
        service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1, particle_count=4))
        assert loc._auto_enable_recording(service, particle_count_hint=hint, tick_hz=1000.0)
        assert odometry.await_reads(ticks)
        return service, odometry

    service, odometry = make(1, path, ticks=100)
    first = None
    if second == "made-again":
        service, odometry = make(2, path, ticks=5)  # the first service ends after the second has opened the file
    else:
        first, first_odometry = service, odometry
        service, odometry = make(2, tmp_path / "link.jsonl" if second == "through-a-symlink" else path, ticks=5)
        assert first_odometry.await_reads(5)  # it goes on localizing, without a recording
        first.get_pose()
    del first, service  # closes the recordings
    data = path.read_bytes()
    assert b"\0" not in data
    records = [json.loads(line) for line in data.decode().splitlines()]
    assert [record["kind"] for record in records] == ["header"] + ["frame"] * (len(records) - 1)
    assert records[0]["particle_count"] == 2  # the recording enabled last
    assert "' opens the same file\n" in capfd.readouterr().err


def test_header_shows_the_corrected_rates(make_service, odometry, tmp_path):
    path = tmp_path / "rates.jsonl"
    service = make_service(odometry)
    assert service.enable_recording(str(path), record_hz=0.0, tick_hz=float("nan"), notes='a "b"\t\x01')
    assert service.enable_recording(str(tmp_path / "next.jsonl"))  # closes the first
    line = read_lines(path)[0]
    assert '"tick_hz":100,"record_hz":20,"particle_count":128,' in line
    assert line.endswith(r'"notes":"a \"b\"\t\u0001"}')
    assert json.loads(line)["notes"] == 'a "b"\t\x01'


def test_multi_line_json_texts_stay_on_the_header_line(make_service, odometry, tmp_path):
    path = tmp_path / "pretty.jsonl"
    robot = json.dumps({"name": "r1", "wheels": [1, 2]}, indent=2)
    sensors = '[\r\n  {"id": 1}\r\n]'
    service = make_service(odometry)
    assert service.enable_recording(str(path), robot_json=robot, sensors_json=sensors, table_map_json="")
    assert service.enable_recording(str(tmp_path / "next.jsonl"))
    header = header_of(path)
    assert header["robot"] == {"name": "r1", "wheels": [1, 2]}
    assert header["sensors"] == [{"id": 1}]
    assert header["table_map"] is None


def test_recorded_frames_follow_the_ticks(make_service, odometry, tmp_path):
    path = tmp_path / "frames.jsonl"
    service = make_service(odometry)
    assert service.enable_recording(str(path), record_hz=1000.0, tick_hz=1000.0)
    odometry.set_pose(0.2, 0.0, 0.0)
    assert odometry.await_reads(10)
    service.stop()
    assert service.enable_recording(str(tmp_path / "next.jsonl"))
    frames = [json.loads(line) for line in read_lines(path)[1:]]
    assert len(frames) >= 9
    assert all(frame["kind"] == "frame" and len(frame["particles"]) == 128 for frame in frames)
    assert frames[-1]["pose"][0] == pytest.approx(0.2, abs=0.02)


def test_unwritable_path_returns_false_and_closes_the_running_recording(make_service, odometry, tmp_path, capfd):
    running = tmp_path / "running.jsonl"
    (tmp_path / "file").write_text("x")
    blocked = tmp_path / "file" / "run.jsonl"
    service = make_service(odometry)
    assert service.enable_recording(str(running))
    assert odometry.await_reads(3)
    assert service.enable_recording(str(blocked)) is False
    assert capfd.readouterr().err == f"[localization::Recorder] failed to open '{blocked}': Not a directory\n"
    closed = read_lines(running)
    assert odometry.await_reads(3)
    assert read_lines(running) == closed


def test_a_path_with_a_nul_byte_fails_to_open(make_service, odometry, tmp_path, capfd):
    path = f"{tmp_path / 'run'}\0.jsonl"
    assert make_service(odometry).enable_recording(path) is False
    assert capfd.readouterr().err == f"[localization::Recorder] failed to open '{path}': Invalid argument\n"
    assert list(tmp_path.iterdir()) == []  # not the file the path names up to the NUL byte


def test_recording_left_open_at_exit_is_written_out(tmp_path):
    path = tmp_path / "exit.jsonl"
    script = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {sys.path!r}
        from tarvio import localization as loc
        import _localization_testing as scripted
        odometry = scripted.ScriptedOdometry()
        service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1))
        assert service.enable_recording({str(path)!r}, record_hz=1000.0, tick_hz=1000.0)
        assert odometry.await_reads(50)
        keep = [service, odometry]
        keep.append(keep)  # a cycle: nothing but process exit ends the recording
    """)
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)
    lines = read_lines(path)
    assert len(lines) >= 50
    assert all(json.loads(line)["kind"] for line in lines)


# A forked child inherits the parent's open recording but not its writer thread.
# It never stops, flushes or writes that recording: each way of ending it below
# returns at once, and the parent's file keeps one intact copy of every frame.
# A child that records to the parent's file itself still clashes with the parent
# (two processes, one file); only that it ends is checked then.
FORKING_PARENT = """
    import json, multiprocessing, os, sys, time
    from tarvio import localization as loc
    import _localization_testing as scripted

    path, how = {path!r}, {how!r}
    odometry = scripted.ScriptedOdometry()
    services = [loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1, particle_count=4))]
    assert services[0].enable_recording(path, record_hz=1000.0, tick_hz=1000.0)

    def record_to_the_same_file():
        loc.Localization(None).enable_recording(path)

    def drop_the_inherited_service():
        services.clear()

    for child in range(3):
        assert odometry.await_reads(odometry.reads + 20)  # frames queued and buffered at the fork
        if how == "os.fork then sys.exit":
            pid = os.fork()
            if pid == 0:
                sys.exit(0)
            deadline = time.monotonic() + 20
            while os.waitpid(pid, os.WNOHANG) == (0, 0):
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    sys.exit("the child did not end")
                time.sleep(0.01)
        else:
            target = record_to_the_same_file if how == "records to the same file" else drop_the_inherited_service
            process = multiprocessing.get_context("fork").Process(target=target)
            process.start()
            process.join(20)
            if process.exitcode is None:
                process.kill()
                sys.exit("the child did not end")
            assert process.exitcode == 0, process.exitcode
    assert odometry.await_reads(odometry.reads + 20)
    services.clear()  # the parent's recording ends here
    print("children ended")
"""


@pytest.mark.parametrize("how", ["records to the same file", "os.fork then sys.exit", "drops the inherited service"])
def test_a_forked_child_leaves_the_parents_recording_alone(run_python, tmp_path, how):
    path = tmp_path / "parent.jsonl"
    result = run_python(FORKING_PARENT.format(path=str(path), how=how), timeout=120)
    assert result.returncode == 0, result.stderr
    assert "children ended" in result.stdout
    if how == "records to the same file":
        return
    lines = read_lines(path)
    kinds = [json.loads(line)["kind"] for line in lines]
    assert kinds == ["header"] + ["frame"] * (len(lines) - 1)
    assert len(kinds) > 60
    assert len(set(lines)) == len(lines), "a frame was written twice"
