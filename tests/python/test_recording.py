"""The recording switch: no_grad, grad_enabled, and the live_variables node count."""
import gc
import threading

import numpy as np
import pytest

import _corvane as cv


def test_no_grad_switches_recording_off_and_restores_it():
    x = cv.tensor(np.ones((2, 2), np.float32), requires_grad=True)
    assert cv.grad_enabled()
    with cv.no_grad():
        assert not cv.grad_enabled()
        y = cv.ops.mul(x, x)
        with cv.no_grad():
            assert not cv.grad_enabled()
        assert not cv.grad_enabled()
    assert cv.grad_enabled()
    assert not y.requires_grad
    assert cv.ops.mul(x, x).requires_grad


def test_no_grad_restores_recording_after_an_exception_and_refuses_reentry():
    scope = cv.no_grad()
    with pytest.raises(KeyError):
        with scope:
            raise KeyError("inside")
    assert cv.grad_enabled()
    with scope:
        with pytest.raises(RuntimeError, match="no_grad: this context is already active"):
            scope.__enter__()
    assert cv.grad_enabled()


def test_live_variables_counts_nodes():
    gc.collect()
    base = cv.live_variables()
    xs = [cv.tensor(np.ones((1, 1), np.float32)) for _ in range(5)]
    assert cv.live_variables() == base + 5
    del xs
    gc.collect()
    assert cv.live_variables() == base


def test_no_grad_keeps_no_graph_alive(small_gpt):
    model = small_gpt()
    gc.collect()
    base = cv.live_variables()
    with cv.no_grad():
        logits = model(list(range(8)), 8)
    # Without recording, the logits hold no parents: only the result node itself is alive.
    assert cv.live_variables() == base + 1
    del logits


def run_on_thread(f):
    out = {}

    def body():
        try:
            out["result"] = f()
        except Exception as e:  # handed back to the test thread
            out["error"] = e
    t = threading.Thread(target=body)
    t.start()
    t.join()
    return out


def test_no_grad_left_on_another_thread_is_refused_and_stays_with_its_thread():
    scope = cv.no_grad()
    scope.__enter__()
    try:
        other = run_on_thread(lambda: (scope.__exit__(None, None, None), cv.grad_enabled()))
        assert isinstance(other.get("error"), RuntimeError)
        assert str(other["error"]) == "no_grad: left on another thread than the one that entered it"
        assert not cv.grad_enabled()
    finally:
        scope.__exit__(None, None, None)
    assert cv.grad_enabled()
    assert run_on_thread(cv.grad_enabled) == {"result": True}


def test_no_grad_collected_on_another_thread_leaves_that_thread_recording():
    with cv.no_grad():
        inner = cv.no_grad()
        inner.__enter__()  # saved state: off
        holder = [inner]
        del inner

        def drop_and_ask():
            holder.clear()  # the last reference: collected on this thread
            return cv.grad_enabled()
        assert run_on_thread(drop_and_ask) == {"result": True}
    assert cv.grad_enabled()
