"""AdamW.state_dict / load_state_dict / t: the moments and the step count that resume training exactly."""
import numpy as np
import pytest

import _corvane as cv
from _corvane import nn


def train_steps(model, opt, steps, first_step=0):
    """A few deterministic AdamW steps; batch k depends only on k."""
    for k in range(first_step, first_step + steps):
        rng = np.random.default_rng(k)
        ids = rng.integers(0, 16, size=16).tolist()
        opt.zero_grad()
        cv.backward(cv.ops.cross_entropy(model(ids, 8), rng.integers(0, 16, size=16).tolist()))
        opt.step()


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


def test_adamw_state_and_t_resume_training_exactly(small_gpt):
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


def test_adamw_without_t_restores_moments_but_not_bias_correction(small_gpt):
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
