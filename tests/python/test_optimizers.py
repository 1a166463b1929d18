"""The optimizers and schedules from Python: SGD, AdamW and Muon (against a float64 re-implementation of its
update), their state and step count that resume training exactly, and the schedules over every optimizer."""
import gc
import math
import weakref

import numpy as np
import pytest

import _corvane as cv
from _corvane import nn, ops
from test_nn_bindings import var


# ---- optimizers and schedules ----

def test_optimizer_defaults_and_lr_property():
    p = nn.Linear(2, 2).parameters()
    adam = nn.AdamW(p)
    assert adam.lr == 0.0010000000474974513
    adam.lr = 0.1
    assert adam.lr == 0.10000000149011612
    sgd = nn.SGD(p, 0.5)
    assert sgd.lr == 0.5
    sgd.lr = 3
    assert sgd.lr == 3.0
    with pytest.raises(TypeError):
        sgd.lr = "fast"
    assert nn.SGD(params=tuple(p), lr=0.1, momentum=0.9).lr == pytest.approx(0.1)


def test_optimizer_step_and_zero_grad_are_bound():
    m = nn.Linear(2, 1, seed=3)
    p = m.parameters()
    opt = nn.AdamW(p, lr=0.1, weight_decay=0.0)
    cv.backward(cv.ops.mean(m(var(np.ones((1, 2))))))
    before = p[1].data.copy()
    assert opt.step() is None
    np.testing.assert_allclose(p[1].data, before - 0.1, rtol=1e-5)  # first Adam step moves by lr
    assert opt.zero_grad() is None
    np.testing.assert_array_equal(p[1].grad, np.zeros((1, 1), np.float32))


def test_schedules_drive_the_optimizer_lr():
    opt = nn.AdamW(nn.Linear(2, 2).parameters(), lr=0.001)
    cos = nn.CosineWarmupLR(opt, 10, 100)
    assert opt.lr == pytest.approx(0.001)
    cos.step()
    assert opt.lr == float(np.float32(np.float32(0.001) * np.float32(1)) / np.float32(10))
    opt2 = nn.AdamW([], lr=1.0)
    step = nn.StepLR(opt2, step_size=3)
    for expected in (1.0, 1.0, 0.10000000149011612):
        step.step()
        assert opt2.lr == expected


def test_step_lr_refuses_step_size_zero():
    with pytest.raises(RuntimeError):
        nn.StepLR(nn.AdamW([]), 0)


def test_schedule_keeps_its_optimizer_alive():
    p = nn.Linear(2, 2).parameters()
    opt = nn.AdamW(p, lr=0.5)
    ref = weakref.ref(opt)
    sched = nn.StepLR(opt, 1, gamma=0.5)
    del opt
    gc.collect()
    assert ref() is not None
    sched.step()
    assert ref().lr == 0.25
    del sched
    gc.collect()
    assert ref() is None


def test_optimizer_shares_parameters_beyond_the_model():
    m = nn.Linear(2, 2)
    opt = nn.SGD(m.parameters(), lr=0.1)
    del m
    gc.collect()
    opt.zero_grad()
    opt.step()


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


# Muon


def ns5(g, steps):
    """Quintic Newton-Schulz towards the orthogonal factor, float64."""
    transpose = g.shape[1] < g.shape[0]
    x = g.T.copy() if transpose else g.copy()
    x = x / (np.sqrt((x * x).sum()) + 1e-7)
    for _ in range(steps):
        a = x @ x.T
        x = 3.4445 * x + (2.0315 * (a @ a) - 4.775 * a) @ x
    return x.T if transpose else x


class ReferenceMuon:
    def __init__(self, values, lr, momentum, nesterov, ns_steps, n_heads):
        self.values = [v.astype(np.float64) for v in values]
        self.buf = [np.zeros_like(v) for v in self.values]
        self.lr, self.momentum, self.nesterov, self.ns_steps, self.n_heads = lr, momentum, nesterov, ns_steps, n_heads

    def step(self, grads):
        for value, buf, g in zip(self.values, self.buf, grads):
            buf *= self.momentum
            buf += g
            u = self.momentum * buf + g if self.nesterov else buf
            rows, cols = value.shape
            hd = cols // self.n_heads
            f = math.sqrt(hd / rows) if hd / rows > 1 else 1.0
            for h in range(self.n_heads):
                value[:, h * hd:(h + 1) * hd] -= f * self.lr * ns5(u[:, h * hd:(h + 1) * hd], self.ns_steps)


@pytest.mark.parametrize("nesterov, n_heads, ns_steps", [(True, 1, 5), (False, 2, 5), (True, 2, 3)])
def test_muon_against_a_float64_reimplementation(nesterov, n_heads, ns_steps, rng):
    shapes = [(4, 8), (8, 4), (6, 6)]
    params = [cv.tensor(rng.standard_normal(s).astype(np.float32), requires_grad=True) for s in shapes]
    ref = ReferenceMuon([p.data for p in params], 0.05, 0.9, nesterov, ns_steps, n_heads)
    opt = nn.Muon(params, lr=0.05, momentum=0.9, nesterov=nesterov, ns_steps=ns_steps, n_heads=n_heads)
    target = [rng.standard_normal(s).astype(np.float32) for s in shapes]
    for _ in range(4):
        opt.zero_grad()
        loss = None
        for p, t in zip(params, target):
            diff = ops.sub(p, cv.tensor(t))
            term = ops.mean(ops.mul(diff, diff))
            loss = term if loss is None else ops.add(loss, term)
        cv.backward(loss)
        grads = [p.grad.astype(np.float64) for p in params]
        opt.step()
        ref.step(grads)
        for p, want in zip(params, ref.values):
            np.testing.assert_allclose(p.data, want, rtol=0, atol=2e-5)
    sd = opt.state_dict("opt")
    assert list(sd) == ["opt.buf.0", "opt.buf.1", "opt.buf.2"]
    for i, want in enumerate(ref.buf):
        np.testing.assert_allclose(sd[f"opt.buf.{i}"], want, rtol=1e-5, atol=1e-6)


def test_muon_defaults_and_state_resume_exactly(rng):
    def make():
        p = cv.tensor(np.arange(24, dtype=np.float32).reshape(4, 6) / 24, requires_grad=True)
        return p, nn.Muon([p])

    def steps(p, opt, ks):
        for k in ks:
            opt.zero_grad()
            cv.backward(ops.mean(ops.mul(p, cv.tensor(np.random.default_rng(k).standard_normal((4, 6)).astype(np.float32)))))
            opt.step()

    p, opt = make()
    assert opt.lr == pytest.approx(0.02) and opt.lr == float(np.float32(0.02))
    assert "momentum: float = 0.949999988079071, nesterov: bool = True, ns_steps: int = 5, n_heads: int = 1" in \
        nn.Muon.__init__.__doc__.replace("typing.SupportsFloat | typing.SupportsIndex", "float").replace(
            "typing.SupportsInt | typing.SupportsIndex", "int")
    steps(p, opt, range(4))
    q, opt1 = make()
    steps(q, opt1, range(2))
    r = cv.tensor(q.data, requires_grad=True)  # a fresh parameter holding the saved weights
    opt2 = nn.Muon([r])
    opt2.load_state_dict(opt1.state_dict("m"), prefix="m")
    steps(r, opt2, range(2, 4))
    np.testing.assert_array_equal(r.data, p.data)


@pytest.mark.parametrize("make, message", [
    (lambda: nn.Muon([cv.tensor(np.ones((1, 8), np.float32), requires_grad=True)]),
     "Muon is for 2-D hidden matrices; route vectors to AdamW/SGD"),
    (lambda: nn.Muon([cv.tensor(np.ones((8, 1), np.float32), requires_grad=True)]),
     "Muon is for 2-D hidden matrices; route vectors to AdamW/SGD"),
    (lambda: nn.Muon([cv.tensor(np.ones((4, 6), np.float32), requires_grad=True)], n_heads=4),
     "Muon: cols not divisible by n_heads"),
    (lambda: nn.Muon([cv.tensor(np.ones((4, 6), np.float32))], n_heads=0), "Muon: n_heads must be at least 1"),
    (lambda: nn.Muon([cv.tensor(np.ones((4, 6), np.float32))], n_heads=2).load_state_dict({}, "opt"),
     "Muon::load_state_dict: missing opt buf 0"),
    (lambda: nn.Muon([cv.tensor(np.ones((4, 6), np.float32))]).load_state_dict(
        {"opt.buf.0": np.ones((6, 4), np.float32)}, "opt"), "Muon::load_state_dict: shape mismatch at opt param 0"),
])
def test_muon_errors_are_the_librarys(make, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        make()


def test_muon_refuses_none():
    with pytest.raises(TypeError):
        nn.Muon([None])


# Schedules over any optimizer


@pytest.mark.parametrize("schedule", [lambda o: nn.CosineWarmupLR(o, 3, 10, min_lr=0.001),
                                      lambda o: nn.StepLR(o, 2, gamma=0.5)])
def test_schedules_drive_every_optimizer_alike(schedule):
    def params():
        return [cv.tensor(np.ones((2, 2), np.float32), requires_grad=True)]
    opts = [nn.AdamW(params(), lr=0.1), nn.SGD(params(), lr=0.1), nn.Muon(params(), lr=0.1)]
    schedules = [schedule(o) for o in opts]
    seen = set()
    for _ in range(12):
        for s in schedules:
            s.step()
        assert opts[0].lr == opts[1].lr == opts[2].lr
        seen.add(opts[0].lr)
    assert len(seen) > 2  # the schedule moved the rate (equal rates alone would pass if none did)


# Each optimizer's constructor, on parameters it takes (Muon: a matrix).
AdamW = lambda **settings: nn.AdamW(nn.Linear(2, 2).parameters(), **settings)  # noqa: E731
SGD = lambda **settings: nn.SGD(nn.Linear(2, 2).parameters(), **settings)  # noqa: E731
Muon = lambda **settings: nn.Muon([nn.Linear(2, 2).parameters()[0]], **settings)  # noqa: E731


@pytest.mark.parametrize("make, settings, message", [
    (AdamW, dict(beta1=1.0), "AdamW: beta1 must be in [0, 1), got 1"),
    (AdamW, dict(beta1=-0.1), "AdamW: beta1 must be in [0, 1), got -0.1"),
    (AdamW, dict(beta2=1.0), "AdamW: beta2 must be in [0, 1), got 1"),
    (AdamW, dict(beta2=float("nan")), "AdamW: beta2 must be in [0, 1), got nan"),
    (AdamW, dict(eps=-1e-8), "AdamW: eps must be non-negative, got -1e-08"),
    (AdamW, dict(lr=-0.001), "AdamW: lr must be non-negative, got -0.001"),
    (AdamW, dict(weight_decay=-0.01), "AdamW: weight_decay must be non-negative, got -0.01"),
    (AdamW, dict(lr=float("nan")), "AdamW: lr must be finite, got nan"),
    (AdamW, dict(lr=float("inf")), "AdamW: lr must be finite, got inf"),
    (AdamW, dict(lr=1e39), "AdamW: lr must be finite, got inf"),  # beyond single precision
    (AdamW, dict(weight_decay=float("inf")), "AdamW: weight_decay must be finite, got inf"),
    (AdamW, dict(eps=float("inf")), "AdamW: eps must be finite, got inf"),
    (SGD, dict(lr=-0.1), "SGD: lr must be non-negative, got -0.1"),
    (SGD, dict(lr=0.1, momentum=-0.9), "SGD: momentum must be non-negative, got -0.9"),
    (SGD, dict(lr=float("nan")), "SGD: lr must be finite, got nan"),
    (SGD, dict(lr=float("-inf")), "SGD: lr must be non-negative, got -inf"),
    (Muon, dict(momentum=1.5), "Muon: momentum must be less than 1, got 1.5"),
    (Muon, dict(momentum=float("nan")), "Muon: momentum must be less than 1, got nan"),
    (Muon, dict(momentum=-0.5), "Muon: momentum must be non-negative, got -0.5"),
    (Muon, dict(ns_steps=0), "Muon: ns_steps must be at least 1, got 0"),
    (Muon, dict(ns_steps=-1), "Muon: ns_steps must be at least 1, got -1"),
    (Muon, dict(lr=float("nan")), "Muon: lr must be finite, got nan"),
    (Muon, dict(weight_decay=float("inf")), "Muon: weight_decay must be finite, got inf"),
])
def test_optimizers_refuse_settings_that_ruin_the_weights(make, settings, message):
    with pytest.raises(ValueError) as e:
        make(**settings)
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
