"""Bad input found by probing the module as a hostile caller would: ids that are not integers, sizes that
must be refused before any work, optimizer settings that would ruin the weights, and the recording switch
used across threads. Each case raises a Python exception with a message naming what is wrong."""
import math
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import torch

import _corvane as cv
from _corvane import nn


def small_gpt():
    c = nn.GPT2Config()
    c.vocab, c.n_ctx, c.d, c.n_layers, c.n_heads = 8, 8, 4, 1, 2
    return nn.GPT2(c, 0)


TABLE = cv.tensor(np.arange(32, dtype=np.float32).reshape(8, 4))
LOGITS = cv.tensor(np.linspace(-1, 1, 32, dtype=np.float32).reshape(4, 8))

QKV = cv.tensor(np.linspace(-1, 1, 24, dtype=np.float32).reshape(2, 12))

# (what the message names, the call taking the ids, how many ids it wants)
ID_TAKERS = [
    ("embedding: ids", lambda ids: cv.ops.embedding(TABLE, ids), 2),
    ("cross_entropy: targets", lambda ids: cv.ops.cross_entropy(LOGITS, ids), 4),
    ("GPT2: ids", lambda ids, model=small_gpt(): model(ids, 0), 2),
    ("Embedding: ids", lambda ids, layer=nn.Embedding(8, 4, 0): layer(ids), 2),
    ("apply_rope: positions", lambda ids: cv.ops.apply_rope(QKV, ids, 10000.0, 2), 2),
    ("KVCache.prefill: ids", lambda ids, cache=cv.KVCache(small_gpt()): cache.prefill(ids), 2),
]


def values(result):
    """A Variable's data, or the array a call returned."""
    return getattr(result, "data", result)


def ids_of(n, dtype):
    return (np.arange(n) % 2 + 1).astype(dtype)


@pytest.mark.parametrize("what, take, n", ID_TAKERS, ids=[t[0] for t in ID_TAKERS])
@pytest.mark.parametrize("dtype, shown", [
    (np.float32, "float32"), (np.float64, "float64"), (np.float16, "float16"), (np.bool_, "bool"),
    (object, "object"),
])
def test_ids_in_a_float_bool_or_object_array_are_refused(what, take, n, dtype, shown):
    """float32 ids [1.9, 2.7] used to select rows 1 and 2."""
    ids = (ids_of(n, np.float64) + 0.9 if dtype in (np.float32, np.float64, np.float16) else ids_of(n, np.int64))
    ids = ids.astype(dtype)
    with pytest.raises(TypeError) as e:
        take(ids)
    assert str(e.value) == f"{what} must be integers, got a {shown} array"


@pytest.mark.parametrize("what, take, n", ID_TAKERS, ids=[t[0] for t in ID_TAKERS])
@pytest.mark.parametrize("item, shown", [(np.float32(1.0), "float32"), (1.0, "float"), (True, "bool"),
                                         (np.bool_(True), "bool"), (torch.tensor(1.0), "Tensor")])
def test_float_or_bool_items_in_a_list_are_refused(what, take, n, item, shown):
    ids = [1] * (n - 1) + [item]
    with pytest.raises(TypeError) as e:
        take(ids)
    assert str(e.value) == f"{what} must be integers, got an item of type {shown}"


@pytest.mark.parametrize("what, take, n", ID_TAKERS, ids=[t[0] for t in ID_TAKERS])
def test_integer_arrays_of_any_width_give_the_list_result(what, take, n):
    expected = values(take(ids_of(n, np.int64).tolist()))
    for dtype in (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64):
        np.testing.assert_array_equal(values(take(ids_of(n, dtype))), expected, err_msg=str(dtype))
    np.testing.assert_array_equal(values(take([np.int16(i) for i in ids_of(n, np.int64)])), expected)


@pytest.mark.parametrize("what, take, n", ID_TAKERS, ids=[t[0] for t in ID_TAKERS])
def test_integer_ids_beyond_32_bits_still_fail_conversion(what, take, n):
    for ids in (np.full(n, 2**31, np.int64), np.full(n, 2**63, np.uint64)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            take(ids)


def test_the_cache_step_takes_one_integer_id():
    """A float or bool id used to be truncated to a token; one beyond 32 bits did not convert."""
    def stepped(i):
        cache = cv.KVCache(small_gpt())
        cache.prefill([1, 2])
        return cache.step(i)

    for item, shown in [(1.0, "float"), (np.float32(3.7), "float32"), (True, "bool"), (np.bool_(True), "bool")]:
        with pytest.raises(TypeError) as e:
            stepped(item)
        assert str(e.value) == f"KVCache.step: id must be integers, got an item of type {shown}"
    with pytest.raises(TypeError) as e:
        stepped(2**40)
    assert str(e.value) == f"KVCache.step: id must fit in 32 bits, got {2**40}"
    for item in (np.int8(3), np.uint64(3), torch.tensor(3)):
        np.testing.assert_array_equal(stepped(item), stepped(3), err_msg=repr(item))


# Sizes are checked before NumPy copies a broadcast array or the model fills its weights. The child runs
# with its address space capped at 2 GiB above what the imports take, so work before the refusal shows
# up as a failed allocation instead of the size message.
def test_sizes_are_refused_before_copying_or_allocating():
    script = textwrap.dedent("""
        import resource
        import numpy as np
        import _corvane as cv

        def used():
            for line in open("/proc/self/status"):
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
        cap = used() + (2 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

        def outcome(f):
            try:
                f()
            except Exception as e:
                return f"{type(e).__name__}: {e}"
            return "accepted"

        wide = cv.nn.GPT2Config()
        wide.vocab, wide.n_ctx, wide.d, wide.n_layers, wide.n_heads = 50257, 1024, 19000, 1, 1
        cases = [
            lambda: cv.tensor(np.broadcast_to(np.float32(1), (1, 10**9 + 1))),
            lambda: cv.tensor(np.broadcast_to(np.float32(1), (2**30, 2**30))),
            lambda: cv.tensor(np.broadcast_to(np.float32(1), (4, 2**20, 2**10))),
            lambda: cv.save_safetensors("/nonexistent/never.st", {"w": np.broadcast_to(np.float32(1), (10**9 + 1,))}),
            lambda: cv.nn.GPT2(wide, 0),
        ]
        for case in cases:
            print(outcome(case))
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    too_large = "RuntimeError: Matrix dimensions too large - exceeds maximum allowed size"
    assert r.stdout.splitlines()[-5:] == [
        too_large, too_large, "RuntimeError: expected a 1-D or 2-D float32 array", too_large, too_large]


@pytest.mark.parametrize("settings, message", [
    (dict(beta1=1.0), "AdamW: beta1 must be in [0, 1), got 1"),
    (dict(beta1=-0.1), "AdamW: beta1 must be in [0, 1), got -0.1"),
    (dict(beta2=1.0), "AdamW: beta2 must be in [0, 1), got 1"),
    (dict(beta2=float("nan")), "AdamW: beta2 must be in [0, 1), got nan"),
    (dict(eps=-1e-8), "AdamW: eps must be non-negative, got -1e-08"),
    (dict(lr=-0.001), "AdamW: lr must be non-negative, got -0.001"),
    (dict(weight_decay=-0.01), "AdamW: weight_decay must be non-negative, got -0.01"),
    (dict(lr=float("nan")), "AdamW: lr must be finite, got nan"),
    (dict(lr=float("inf")), "AdamW: lr must be finite, got inf"),
    (dict(lr=1e39), "AdamW: lr must be finite, got inf"),  # beyond single precision
    (dict(weight_decay=float("inf")), "AdamW: weight_decay must be finite, got inf"),
    (dict(eps=float("inf")), "AdamW: eps must be finite, got inf"),
])
def test_adamw_refuses_settings_that_ruin_the_weights(settings, message):
    with pytest.raises(ValueError) as e:
        nn.AdamW(nn.Linear(2, 2).parameters(), **settings)
    assert str(e.value) == message


@pytest.mark.parametrize("settings, message", [
    (dict(lr=-0.1), "SGD: lr must be non-negative, got -0.1"),
    (dict(lr=0.1, momentum=-0.9), "SGD: momentum must be non-negative, got -0.9"),
    (dict(lr=float("nan")), "SGD: lr must be finite, got nan"),
    (dict(lr=float("-inf")), "SGD: lr must be non-negative, got -inf"),
])
def test_sgd_refuses_negative_settings(settings, message):
    with pytest.raises(ValueError) as e:
        nn.SGD(nn.Linear(2, 2).parameters(), **settings)
    assert str(e.value) == message


@pytest.mark.parametrize("settings, message", [
    (dict(momentum=1.5), "Muon: momentum must be less than 1, got 1.5"),
    (dict(momentum=float("nan")), "Muon: momentum must be less than 1, got nan"),
    (dict(momentum=-0.5), "Muon: momentum must be non-negative, got -0.5"),
    (dict(ns_steps=0), "Muon: ns_steps must be at least 1, got 0"),
    (dict(ns_steps=-1), "Muon: ns_steps must be at least 1, got -1"),
    (dict(lr=float("nan")), "Muon: lr must be finite, got nan"),
    (dict(weight_decay=float("inf")), "Muon: weight_decay must be finite, got inf"),
])
def test_muon_refuses_settings_that_ruin_the_weights(settings, message):
    with pytest.raises(ValueError) as e:
        nn.Muon([nn.Linear(2, 2).parameters()[0]], **settings)
    assert str(e.value) == message


@pytest.mark.parametrize("make", [lambda ps: nn.SGD(ps, lr=0.1), lambda ps: nn.AdamW(ps),
                                  lambda ps: nn.Muon(ps[:1])])
@pytest.mark.parametrize("value, rule", [(float("nan"), "finite"), (float("inf"), "finite"),
                                         (-0.5, "non-negative"), (1e39, "finite")])
def test_lr_setters_refuse_what_would_ruin_the_weights(make, value, rule):
    opt = make(nn.Linear(2, 2).parameters())
    before = opt.lr
    with pytest.raises(ValueError, match=rf"^{type(opt).__name__}: lr must be {rule}, got "):
        opt.lr = value
    assert opt.lr == before


@pytest.mark.parametrize("max_norm, shown", [(-1.0, "-1"), (float("nan"), "nan"), (float("-inf"), "-inf")])
def test_clip_grad_norm_refuses_negative_and_nan_bounds(max_norm, shown):
    w = cv.tensor(np.ones((1, 2), np.float32), requires_grad=True)
    cv.backward(cv.ops.mean(w))
    with pytest.raises(RuntimeError) as e:
        cv.ops.clip_grad_norm([w], max_norm)
    assert str(e.value) == f"clip_grad_norm: max_norm must be non-negative, got {shown}"
    np.testing.assert_array_equal(w.grad, np.full((1, 2), 0.5, np.float32))
    assert cv.ops.clip_grad_norm([w], float("inf")) == pytest.approx(math.sqrt(0.5))  # infinity only measures


def test_boundary_settings_stay_accepted():
    params = nn.Linear(2, 2).parameters()
    for settings in (dict(), dict(lr=0.0, beta1=0.0, beta2=0.0, eps=0.0, weight_decay=0.0),
                     dict(beta1=np.nextafter(np.float32(1), np.float32(0)), beta2=0.999999)):
        nn.AdamW(params, **settings)
    for momentum in (0.0, 0.9, float("nan")):
        nn.SGD(params, lr=0.0, momentum=momentum)
    nn.Dropout(1.5)  # Dropout refuses p when it runs, not when it is made
    nn.Muon([nn.Linear(2, 2).parameters()[0]], momentum=0.0, ns_steps=1, lr=0.0)


def test_adamw_step_count_refuses_to_wrap():
    w = cv.tensor(np.ones((1, 2), np.float32), requires_grad=True)
    cv.backward(cv.ops.mean(w))
    opt = nn.AdamW([w], lr=0.1)
    opt.t = 2**63 - 1
    with pytest.raises(OverflowError, match=r"^AdamW: step count t would overflow$"):
        opt.step()
    assert opt.t == 2**63 - 1
    np.testing.assert_array_equal(w.data, np.ones((1, 2), np.float32))
    opt.t = 2**63 - 2
    opt.step()
    assert opt.t == 2**63 - 1 and np.all(w.data < 1)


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
