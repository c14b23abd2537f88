import importlib

import pytest

async_module = importlib.import_module("tarvio.async")
samples = importlib.import_module("_tarvio_async_samples")


def test_module_and_class():
    assert async_module.__doc__ == "Python bindings for libtvo-async"
    with pytest.raises(TypeError):
        async_module.AsyncAlgorithmInt()


def test_instance_from_native_code_steps_to_its_result():
    algorithm = samples.counts_to(3)
    assert type(algorithm) is async_module.AsyncAlgorithmInt
    assert algorithm.current() == 0
    assert [algorithm.advance(), algorithm.current()] == [True, 1]
    assert [algorithm.advance(), algorithm.current()] == [True, 2]
    assert [algorithm.advance(), algorithm.current()] == [False, 3]
    assert [algorithm.advance(), algorithm.current()] == [False, 3]


@pytest.mark.parametrize("advances", [0, 1, 3], ids=["before-the-body", "mid-way", "done"])
def test_dropping_the_last_reference_destroys_the_coroutine(advances):
    algorithm = samples.guarded_counts_to(3)
    for _ in range(advances):
        algorithm.advance()
    assert samples.live_frame_guards() == 1
    del algorithm
    assert samples.live_frame_guards() == 0


def test_failure_in_the_body_is_a_runtime_error_and_the_process_lives():
    algorithm = samples.fails_after(1)
    assert algorithm.advance() is True
    with pytest.raises(RuntimeError, match="sample failure"):
        algorithm.advance()
    assert algorithm.advance() is False
    assert algorithm.current() == 1
