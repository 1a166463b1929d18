"""The native additions: Module.load_state_dict, AdamW.state_dict / load_state_dict / t, and the
recording switch no_grad / grad_enabled / live_variables; and the corvane package's re-exports."""
import gc

import numpy as np
import pytest

import _corvane as cv
import corvane
from _corvane import nn


def small_gpt(seed=0):
    c = nn.GPT2Config()
    c.vocab, c.n_ctx, c.d, c.n_layers, c.n_heads = 16, 8, 8, 2, 2
    return nn.GPT2(c, seed)


def train_steps(model, opt, steps, first_step=0):
    """A few deterministic AdamW steps; batch k depends only on k."""
    for k in range(first_step, first_step + steps):
        rng = np.random.default_rng(k)
        ids = rng.integers(0, 16, size=16).tolist()
        opt.zero_grad()
        cv.backward(cv.ops.cross_entropy(model(ids, 8), rng.integers(0, 16, size=16).tolist()))
        opt.step()


def test_package_reexports_the_native_module_unchanged():
    for name in ("Variable", "tensor", "backward", "zero_grad", "ops", "nn", "load_safetensors",
                 "save_safetensors", "no_grad", "grad_enabled", "live_variables"):
        assert getattr(corvane, name) is getattr(cv, name)
    assert callable(corvane.load_hf_gpt2)


# Module.load_state_dict


def test_load_state_dict_round_trip_keeps_parameter_identity():
    src, dst = small_gpt(1), small_gpt(2)
    params = dst.parameters()
    dst.load_state_dict(src.state_dict())
    for key, value in src.state_dict().items():
        np.testing.assert_array_equal(dst.state_dict()[key], value)
    assert all(a is b for a, b in zip(params, dst.parameters()))


@pytest.mark.parametrize("edit, kwargs, message", [
    (lambda sd: sd.update(extra=np.ones((1, 8), np.float32)), {}, "load_state_dict: unexpected key extra"),
    (lambda sd: sd.pop("ln_f.bias"), {}, "load_state_dict: missing key ln_f.bias"),
    (lambda sd: sd.pop("ln_f.bias"), {"allow_missing": ("ln_f.weight",)}, "load_state_dict: missing key ln_f.bias"),
    (lambda sd: sd.update({"wpe.weight": np.ones((7, 8), np.float32)}), {"strict": False},
     "load_state_dict: shape mismatch at wpe.weight"),
])
def test_load_state_dict_errors_carry_the_library_messages(edit, kwargs, message):
    sd = small_gpt(1).state_dict()
    edit(sd)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        small_gpt(2).load_state_dict(sd, **kwargs)


def test_allow_missing_and_non_strict_loads():
    src, dst = small_gpt(1), small_gpt(2)
    before = dst.state_dict()
    sd = src.state_dict()
    del sd["ln_f.bias"]
    dst.load_state_dict(sd, allow_missing=["ln_f.bias"])
    np.testing.assert_array_equal(dst.state_dict()["ln_f.bias"], before["ln_f.bias"])
    np.testing.assert_array_equal(dst.state_dict()["wte.weight"], sd["wte.weight"])

    sd["not.a.parameter"] = np.zeros((2, 2), np.float32)
    small_gpt(3).load_state_dict(sd, False)  # unexpected and missing keys both pass when not strict


def test_load_state_dict_is_not_transactional():
    """h.0... sorts before wpe.weight: the block weights are in place when the shape error arrives."""
    src, dst = small_gpt(1), small_gpt(2)
    sd = src.state_dict()
    sd["wpe.weight"] = np.zeros((3, 3), np.float32)
    with pytest.raises(RuntimeError, match="shape mismatch at wpe.weight"):
        dst.load_state_dict(sd)
    np.testing.assert_array_equal(dst.state_dict()["h.0.attn.c_attn.weight"], sd["h.0.attn.c_attn.weight"])
    assert not np.array_equal(dst.state_dict()["wte.weight"], sd["wte.weight"])


def test_load_state_dict_argument_conversion():
    m = small_gpt()
    sd = m.state_dict()
    m.load_state_dict(state_dict={k: v.astype(np.float64) for k, v in sd.items()}, strict=True, allow_missing=())
    with pytest.raises(TypeError):
        m.load_state_dict(list(sd.items()))
    with pytest.raises(TypeError):
        m.load_state_dict(sd, True, "ln_f.bias")  # a str is not a list of names
    with pytest.raises(RuntimeError, match="expected a 1-D or 2-D float32 array"):
        m.load_state_dict({"wte.weight": np.zeros((1, 2, 3), np.float32)})


# AdamW


def test_adamw_state_dict_holds_the_moments_under_the_prefix():
    w = cv.tensor(np.array([[1.0, -2.0]], np.float32), requires_grad=True)
    b = cv.tensor(np.array([[0.5]], np.float32), requires_grad=True)
    opt = nn.AdamW([w, b], lr=0.1, weight_decay=0.0)
    assert opt.t == 0
    cv.backward(cv.ops.mean(cv.ops.mul(w, w)))  # grad of w: w itself (mean of 2 squares: 2w/2)
    opt.step()
    assert opt.t == 1
    sd = opt.state_dict("opt")
    assert list(sd) == ["opt.m.0", "opt.m.1", "opt.v.0", "opt.v.1"]
    g = np.array([[1.0, -2.0]], np.float32)
    one = np.float32(1)
    np.testing.assert_array_equal(sd["opt.m.0"], (one - np.float32(0.9)) * g)
    np.testing.assert_array_equal(sd["opt.v.0"], ((one - np.float32(0.999)) * g) * g)
    np.testing.assert_array_equal(sd["opt.m.1"], np.zeros((1, 1), np.float32))  # never got a gradient


def test_adamw_state_and_t_resume_training_exactly():
    """4 steps straight equal 2 steps, then a fresh model and optimizer loaded from the saved state, 2 more."""
    straight = small_gpt()
    opt = nn.AdamW(straight.parameters(), lr=0.01)
    train_steps(straight, opt, 4)

    first = small_gpt()
    opt1 = nn.AdamW(first.parameters(), lr=0.01)
    train_steps(first, opt1, 2)
    resumed = small_gpt(seed=99)
    resumed.load_state_dict(first.state_dict())
    opt2 = nn.AdamW(resumed.parameters(), lr=0.01)
    opt2.load_state_dict(opt1.state_dict("adamw"), "adamw")
    opt2.t = opt1.t
    train_steps(resumed, opt2, 2, first_step=2)

    for key, value in straight.state_dict().items():
        np.testing.assert_array_equal(resumed.state_dict()[key], value, err_msg=key)
    assert opt2.t == opt.t == 4


def test_adamw_without_t_restores_moments_but_not_bias_correction():
    first = small_gpt()
    opt1 = nn.AdamW(first.parameters(), lr=0.01)
    train_steps(first, opt1, 2)
    a, b = small_gpt(), small_gpt()
    for m in (a, b):
        m.load_state_dict(first.state_dict())
    oa, ob = nn.AdamW(a.parameters(), lr=0.01), nn.AdamW(b.parameters(), lr=0.01)
    for o in (oa, ob):
        o.load_state_dict(opt1.state_dict("p"), prefix="p")
    ob.t = 2
    train_steps(a, oa, 1, 2)
    train_steps(b, ob, 1, 2)
    assert not np.array_equal(a.state_dict()["wte.weight"], b.state_dict()["wte.weight"])


@pytest.mark.parametrize("edit, message", [
    (lambda sd: sd.pop("opt.v.1"), "AdamW::load_state_dict: missing opt moment 1"),
    (lambda sd: sd.update({"opt.m.0": np.zeros((2, 2), np.float32)}), "AdamW::load_state_dict: shape mismatch at opt param 0"),
])
def test_adamw_load_state_dict_errors(edit, message):
    params = [cv.tensor(np.ones((1, 3), np.float32), requires_grad=True) for _ in range(2)]
    sd = {f"opt.{k}.{i}": np.full((1, 3), i + 1, np.float32) for k in "mv" for i in range(2)}
    edit(sd)
    opt = nn.AdamW(params)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        opt.load_state_dict(sd, "opt")


def test_adamw_t_accepts_only_non_negative_integers():
    opt = nn.AdamW([cv.tensor(np.ones((1, 1), np.float32), requires_grad=True)])
    opt.t = 7
    assert opt.t == 7
    with pytest.raises(ValueError, match="AdamW.t must be non-negative"):
        opt.t = -1
    with pytest.raises(TypeError):
        opt.t = 1.5
    assert opt.t == 7
    with pytest.raises(TypeError):
        opt.state_dict()  # prefix is required


# no_grad, grad_enabled, live_variables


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


def test_no_grad_keeps_no_graph_alive():
    model = small_gpt()
    gc.collect()
    base = cv.live_variables()
    with cv.no_grad():
        logits = model(list(range(8)), 8)
    # Without recording, the logits hold no parents: only the result node itself is alive.
    assert cv.live_variables() == base + 1
    del logits
