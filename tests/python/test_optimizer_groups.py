"""Parameter groups of SGD, AdamW and Muon (torch.optim's form: a list of dicts with "params" and settings),
the live param_groups view, Muon's AdamW-rule groups against the Muon + AdamW pair they replace, and the
schedules over groups with their saved and restored state."""
import math

import numpy as np
import pytest
import torch

import _corvane as cv
from _corvane import nn

F32 = lambda x: float(np.float32(x))  # noqa: E731  settings are single precision


def params_like(shapes, seed):
    """float32 parameters of the shapes with their float64 torch twins."""
    rng = np.random.default_rng(seed)
    values = [rng.standard_normal(s).astype(np.float32) for s in shapes]
    ours = [cv.tensor(v, requires_grad=True) for v in values]
    theirs = [torch.tensor(v, dtype=torch.float64, requires_grad=True) for v in values]
    return ours, theirs


def give_gradients(ours, theirs, rng):
    """The same float32 gradient to both sides: d(sum(w * c)) / dw = c."""
    for p, t in zip(ours, theirs):
        c = rng.standard_normal(p.shape).astype(np.float32)
        cv.backward(cv.ops.mean(cv.ops.mul(p, cv.tensor(c * np.float32(p.shape[0] * p.shape[1])))))
        t.grad = torch.tensor(p.grad.astype(np.float64))


def split(items, groups):
    out, start = [], 0
    for n in groups:
        out.append(items[start:start + n])
        start += n
    return out


SHAPES = [(3, 4), (1, 4), (5, 2), (2, 6), (1, 1)]
GROUP_SIZES = [2, 1, 2]


@pytest.mark.parametrize("name, ours, theirs, kwargs, settings", [
    ("AdamW", nn.AdamW, torch.optim.AdamW, dict(lr=0.01, weight_decay=0.05),
     [dict(lr=0.02, beta1=0.8, beta2=0.99), dict(weight_decay=0.0, eps=1e-6), dict()]),
    ("SGD", nn.SGD, torch.optim.SGD, dict(lr=0.05, momentum=0.9),
     [dict(lr=0.1), dict(momentum=0.0, weight_decay=0.1), dict(weight_decay=0.01)]),
])
def test_groups_step_as_torch_optim_groups_in_float64(name, ours, theirs, kwargs, settings):
    cv_params, th_params = params_like(SHAPES, 1)
    groups = [{"params": ps, **s} for ps, s in zip(split(cv_params, GROUP_SIZES), settings)]
    opt = ours(groups, **kwargs)

    def torch_settings(s):
        s = {k: F32(v) for k, v in s.items()}
        if "beta1" in s or "beta2" in s:
            s["betas"] = (s.pop("beta1", F32(0.9)), s.pop("beta2", F32(0.999)))
        return s
    th_kwargs = torch_settings(kwargs)
    if name == "AdamW":
        th_kwargs["eps"] = F32(1e-8)
    th_groups = [{"params": ps, **torch_settings(s)} for ps, s in zip(split(th_params, GROUP_SIZES), settings)]
    ref = theirs(th_groups, **th_kwargs)
    rng = np.random.default_rng(2)
    for _ in range(4):
        opt.zero_grad()
        give_gradients(cv_params, th_params, rng)
        opt.step()
        ref.step()
    for p, t in zip(cv_params, th_params):
        np.testing.assert_allclose(p.data, t.detach().numpy(), rtol=1e-5, atol=1e-6)


def test_keyword_settings_are_the_defaults_of_groups_that_leave_them_out():
    a, b = nn.Linear(2, 3).parameters(), nn.Linear(3, 1).parameters()
    opt = nn.AdamW([{"params": a, "lr": 0.5}, {"params": b}], lr=0.25, beta1=0.5, weight_decay=0.0)
    assert [dict(g) for g in opt.param_groups] == [
        {"params": a, "lr": 0.5, "beta1": 0.5, "beta2": F32(0.999), "eps": F32(1e-8), "weight_decay": 0.0},
        {"params": b, "lr": 0.25, "beta1": 0.5, "beta2": F32(0.999), "eps": F32(1e-8), "weight_decay": 0.0}]
    assert all(x is y for x, y in zip(opt.param_groups[0]["params"], a))
    sgd = nn.SGD([{"params": a, "lr": 0.1}, {"params": b, "lr": 0.2, "momentum": 0.5}])
    assert [(g["lr"], g["momentum"], g["weight_decay"]) for g in sgd.param_groups] == [(F32(0.1), 0.0, 0.0),
                                                                                      (F32(0.2), 0.5, 0.0)]
    muon = nn.Muon([{"params": [a[0]]}, {"params": b, "use_muon": False, "lr": 1e-3}], lr=0.02, n_heads=1)
    assert sorted(muon.param_groups[0]) == ["lr", "momentum", "n_heads", "nesterov", "ns_steps", "params",
                                            "use_muon", "weight_decay"]
    assert sorted(muon.param_groups[1]) == ["beta1", "beta2", "eps", "lr", "params", "use_muon", "weight_decay"]
    # A single list is one group holding the constructor's settings.
    single = nn.AdamW(a)
    assert len(single.param_groups) == 1 and single.param_groups[0]["lr"] == single.lr == F32(1e-3)


def test_writing_a_group_setting_takes_effect_at_the_next_step():
    def trained(change):
        (w,), _ = params_like([(2, 3)], 3)
        (u,), _ = params_like([(1, 3)], 4)
        opt = nn.AdamW([{"params": [w]}, {"params": [u]}], lr=0.1)
        for step in range(3):
            opt.zero_grad()
            cv.backward(cv.ops.mean(cv.ops.mul(w, w)))
            cv.backward(cv.ops.mean(cv.ops.mul(u, u)))
            if step == 1:
                change(opt)
            opt.step()
        return w.data, u.data
    base_w, base_u = trained(lambda opt: None)
    w, u = trained(lambda opt: opt.param_groups[1].__setitem__("lr", 0.0))
    assert np.array_equal(w, base_w) and not np.array_equal(u, base_u)
    w0, u0 = trained(lambda opt: setattr(opt, "lr", 0.0))  # lr sets every group
    assert not np.array_equal(w0, base_w) and not np.array_equal(u0, base_u)
    w1, u1 = trained(lambda opt: [g.__setitem__("lr", 0.0) for g in opt.param_groups])
    assert np.array_equal(w0, w1) and np.array_equal(u0, u1)


def test_lr_reads_the_first_group_and_assigning_it_sets_every_group():
    a, b = nn.Linear(2, 2).parameters(), nn.Linear(2, 2, seed=1).parameters()
    opt = nn.Muon([{"params": [a[0]], "lr": 0.02}, {"params": b + [a[1]], "use_muon": False, "lr": 1e-3}])
    assert opt.lr == F32(0.02)
    opt.lr = 0.5
    assert [g["lr"] for g in opt.param_groups] == [0.5, 0.5]


@pytest.mark.parametrize("make, key, value, error, message", [
    (lambda ps: nn.AdamW([{"params": ps}]), "lr", float("nan"), ValueError, "AdamW: lr must be finite, got nan"),
    (lambda ps: nn.AdamW([{"params": ps}]), "lr", -1, ValueError, "AdamW: lr must be non-negative, got -1"),
    (lambda ps: nn.AdamW([{"params": ps}]), "beta2", 1.0, ValueError, "AdamW: beta2 must be in [0, 1), got 1"),
    (lambda ps: nn.AdamW([{"params": ps}]), "lr", "0.1", TypeError,
     "AdamW: lr must be a number, got str"),
    (lambda ps: nn.AdamW([{"params": ps}]), "params", [], ValueError,
     "AdamW: parameter group setting 'params' is fixed at construction"),
    (lambda ps: nn.AdamW([{"params": ps}]), "momentum", 0.9, ValueError,
     "AdamW: parameter group 0 has no setting 'momentum'"),
    (lambda ps: nn.SGD([{"params": ps}], lr=0.1), "weight_decay", math.inf, ValueError,
     "SGD: weight_decay must be finite, got inf"),
    (lambda ps: nn.Muon([{"params": ps[:1]}]), "n_heads", 2, ValueError,
     "Muon: parameter group setting 'n_heads' is fixed at construction"),
    (lambda ps: nn.Muon([{"params": ps[:1]}]), "use_muon", False, ValueError,
     "Muon: parameter group setting 'use_muon' is fixed at construction"),
    (lambda ps: nn.Muon([{"params": ps[:1]}]), "ns_steps", 0, ValueError, "Muon: ns_steps must be at least 1, got 0"),
    (lambda ps: nn.Muon([{"params": ps[:1]}]), "nesterov", 1, TypeError,
     "Muon: nesterov must be True or False, got int"),
    (lambda ps: nn.Muon([{"params": ps[:1]}]), "momentum", 1.5, ValueError, "Muon: momentum must be less than 1, got 1.5"),
    (lambda ps: nn.Muon([{"params": ps, "use_muon": False}]), "momentum", 0.9, ValueError,
     "Muon: parameter group 0 has no setting 'momentum'"),
])
def test_group_writes_are_checked_and_a_refused_one_changes_nothing(make, key, value, error, message):
    opt = make(nn.Linear(4, 4).parameters())
    before = dict(opt.param_groups[0])
    with pytest.raises(error) as e:
        opt.param_groups[0][key] = value
    assert str(e.value) == message
    assert dict(opt.param_groups[0]) == before


@pytest.mark.parametrize("groups, kwargs, error, message", [
    ([{"lr": 0.1}], {}, ValueError, "AdamW: parameter group 0 has no 'params'"),
    ([{"params": "w"}], {}, TypeError, "AdamW: parameter group 0: 'params' must be a list of Variables"),
    ([{"params": [None]}], {}, TypeError, "expected a sequence of Variables, got None as an item"),
    ([{"params": []}, {"params": [], "betas": (0.9, 0.99)}], {}, ValueError,
     "AdamW: parameter group 1 has an unknown setting 'betas'"),
    ([{"params": [], "lr": float("inf")}], {}, ValueError, "AdamW: lr must be finite, got inf"),
    ([{"params": [], "weight_decay": True}], {}, TypeError,
     "AdamW: weight_decay must be a number, got bool"),
    ([{"params": []}], dict(weight_decay=math.inf), ValueError, "AdamW: weight_decay must be finite, got inf"),
])
def test_adamw_group_form_refusals(groups, kwargs, error, message):
    """(An empty list is the single-list form with no parameters.)"""
    with pytest.raises(error) as e:
        nn.AdamW(groups, **kwargs)
    assert str(e.value) == message


def test_group_form_refusals_of_sgd_and_muon():
    w = nn.Linear(4, 4).parameters()
    with pytest.raises(ValueError, match=r"^SGD: parameter group 1 has no 'lr' and the constructor gives no default$"):
        nn.SGD([{"params": [w[0]], "lr": 0.1}, {"params": [w[1]]}])
    with pytest.raises(ValueError, match=r"^SGD: a parameter appears in more than one parameter group$"):
        nn.SGD([{"params": w}, {"params": [w[0]]}], lr=0.1)
    with pytest.raises(RuntimeError, match=r"^Muon is for 2-D hidden matrices; route vectors to AdamW/SGD$"):
        nn.Muon([{"params": w}])  # the bias needs use_muon False
    with pytest.raises(ValueError, match=r"^Muon: n_heads must be at least 1, got 0$"):
        nn.Muon([{"params": [w[0]], "n_heads": 0}])
    with pytest.raises(RuntimeError, match=r"^Muon: cols not divisible by n_heads$"):
        nn.Muon([{"params": [w[0]], "n_heads": 3}])
    with pytest.raises(TypeError):  # neither a list of Variables nor one of dicts
        nn.AdamW([w[0], {"params": []}])


# ---- Muon for the hidden matrices, AdamW's rule for the rest, as one optimizer

def tiny_gpt(seed=3):
    cfg = nn.GPT2Config()
    cfg.vocab, cfg.n_ctx, cfg.d, cfg.n_layers, cfg.n_heads = 40, 16, 16, 2, 2
    return nn.GPT2(cfg, seed)


def train(model, opt, schedule, steps, first=0):
    """Steps first+1 .. first+steps, each with its own batch; the parameters after each."""
    seen = []
    for step in range(first, first + steps):
        rng = np.random.default_rng(step)
        ids, targets = rng.integers(0, 40, 32).tolist(), rng.integers(0, 40, 32).tolist()
        opt.zero_grad()
        cv.backward(cv.ops.cross_entropy(model(ids, 16), targets))
        schedule.step()
        opt.step()
        seen.append(model.state_dict())
    return seen


def split_parameters(model):
    """(the two-dimensional weights inside the blocks, the rest: embeddings, gains, biases)."""
    hidden, rest, seen = [], [], set()
    for name, p in model.named_parameters():
        if id(p) in seen:
            continue
        seen.add(id(p))
        rows, cols = p.shape
        (hidden if rows >= 2 and cols >= 2 and not name.startswith(("wte.", "wpe.")) else rest).append(p)
    return hidden, rest


class Pair:
    """The reference: a Muon over the hidden matrices beside an AdamW over the rest, stepped AdamW first, with
    one CosineWarmupLR each and Muon's floor scaled like its peak (in double precision, then rounded)."""

    def __init__(self, model, lr, weight_decay, muon_lr):
        hidden, rest = split_parameters(model)
        self.adamw = nn.AdamW(rest, lr=lr, weight_decay=weight_decay)
        self.muon = nn.Muon(hidden, lr=muon_lr)

    def schedule(self, warmup, total, min_lr):
        ratio = self.muon.lr / self.adamw.lr
        parts = [nn.CosineWarmupLR(self.adamw, warmup, total, min_lr),
                 nn.CosineWarmupLR(self.muon, warmup, total, min_lr * ratio)]

        class Both:
            @staticmethod
            def step():
                for part in parts:
                    part.step()
        return Both()

    def zero_grad(self):
        self.adamw.zero_grad()
        self.muon.zero_grad()

    def step(self):
        self.adamw.step()
        self.muon.step()

    def state_dict(self, prefix):
        return {**self.adamw.state_dict(prefix), **self.muon.state_dict("muon")}

    def load_state_dict(self, state, prefix):
        self.adamw.load_state_dict(state, prefix)
        self.muon.load_state_dict(state, "muon")


def muon_with_adamw_groups(model, lr=1e-3, weight_decay=0.01, muon_lr=0.02):
    hidden, rest = split_parameters(model)
    return nn.Muon([{"params": rest, "use_muon": False, "lr": lr, "weight_decay": weight_decay},
                    {"params": hidden}], lr=muon_lr)


def same_bits(a, b):
    return a.keys() == b.keys() and all(np.array_equal(a[k].view(np.uint32), b[k].view(np.uint32)) for k in a)


def test_muon_with_an_adamw_group_reproduces_the_muon_adamw_pair_bit_for_bit():
    """The pair of optimizers and schedules (Muon's floor scaled like its peak) against one Muon with groups
    and one schedule, step by step, with the pair's state under the same keys."""
    old_model, new_model = tiny_gpt(), tiny_gpt()
    old = Pair(old_model, 1e-3, 0.01, 0.02)
    old_schedule = old.schedule(3, 20, 1e-4)
    new = muon_with_adamw_groups(new_model)
    new_schedule = nn.CosineWarmupLR(new, 3, 20, 1e-4)
    for step, (a, b) in enumerate(zip(train(old_model, old, old_schedule, 24), train(new_model, new, new_schedule, 24))):
        assert same_bits(a, b), f"step {step + 1}"
    assert new.t == old.adamw.t == 24
    assert new.lr == old.adamw.lr and new.param_groups[1]["lr"] == old.muon.lr  # both at their floors
    old_state = old.state_dict("adamw")
    renamed = {k.replace("muon.buf.", "adamw.buf."): v for k, v in old_state.items()}
    assert same_bits(new.state_dict("adamw"), renamed)


def test_an_old_pair_state_resumes_into_the_grouped_muon_exactly():
    """A run of the pair saved at step 10 and resumed into Muon with groups (the buffers' keys renamed, t and
    the schedule's count restored) continues as the uninterrupted pair."""
    ref_model = tiny_gpt()
    ref = Pair(ref_model, 1e-3, 0.01, 0.02)
    uninterrupted = train(ref_model, ref, ref.schedule(3, 20, 1e-4), 16)

    old_model = tiny_gpt()
    old = Pair(old_model, 1e-3, 0.01, 0.02)
    train(old_model, old, old.schedule(3, 20, 1e-4), 10)
    state = {k.replace("muon.buf.", "adamw.buf."): v for k, v in old.state_dict("adamw").items()}

    model = tiny_gpt(seed=99)
    model.load_state_dict(old_model.state_dict())
    opt = muon_with_adamw_groups(model)
    opt.load_state_dict(state, "adamw")
    opt.t = old.adamw.t
    schedule = nn.CosineWarmupLR(opt, 3, 20, 1e-4)
    schedule.load_state_dict({"step_count": 10})  # all an old run recorded: its step
    for step, (a, b) in enumerate(zip(train(model, opt, schedule, 6, first=10), uninterrupted[10:])):
        assert same_bits(a, b), f"step {step + 11}"


# ---- schedules over groups, saved and restored

@pytest.mark.parametrize("make_schedule", [
    lambda opt: nn.CosineWarmupLR(opt, 4, 30, 1e-4),
    lambda opt: nn.CosineWarmupLR(opt, 0, 10, [0.0, 1e-3]),
    lambda opt: nn.StepLR(opt, 3, 0.5),
])
@pytest.mark.parametrize("stop", [0, 1, 4, 17, 40])
def test_a_restored_schedule_continues_as_an_uninterrupted_one(make_schedule, stop):
    def two_groups():
        a, b = nn.Linear(2, 2).parameters(), nn.Linear(2, 2).parameters()
        return nn.AdamW([{"params": a, "lr": 1e-3}, {"params": b, "lr": 0.02}])
    whole_opt, first_opt, second_opt = two_groups(), two_groups(), two_groups()
    whole, first = make_schedule(whole_opt), make_schedule(first_opt)
    lrs = []
    for _ in range(stop):
        whole.step()
        first.step()
    state = first.state_dict()
    assert state["step_count"] == stop and len(state["base_lrs"]) == 2
    second = make_schedule(second_opt)
    second_opt.lr = 7.0  # overwritten by the restore
    second.load_state_dict(state)
    assert [g["lr"] for g in second_opt.param_groups] == [g["lr"] for g in whole_opt.param_groups]
    for _ in range(5):
        whole.step()
        second.step()
        lrs.append(([g["lr"] for g in whole_opt.param_groups], [g["lr"] for g in second_opt.param_groups]))
    assert all(a == b for a, b in lrs)
    assert second.state_dict() == whole.state_dict()


def test_schedule_state_holds_its_settings_and_a_scaled_floor_per_group():
    opt = nn.AdamW([{"params": nn.Linear(2, 2).parameters(), "lr": 1e-3},
                    {"params": nn.Linear(2, 2).parameters(), "lr": 0.02}])
    cosine = nn.CosineWarmupLR(opt, 30, 1200, 1e-4)
    floor = float(np.float32(1e-4 * (F32(0.02) / F32(1e-3))))  # the ratio and product in double, then rounded
    assert cosine.state_dict() == {"step_count": 0, "warmup": 30, "total": 1200, "base_lrs": [F32(1e-3), F32(0.02)],
                                   "min_lrs": [F32(1e-4), floor]}
    assert nn.StepLR(opt, 5).state_dict() == {"step_count": 0, "step_size": 5, "gamma": F32(0.1),
                                              "base_lrs": [F32(1e-3), F32(0.02)]}


@pytest.mark.parametrize("state, error, message", [
    ({}, ValueError, "CosineWarmupLR.load_state_dict: missing 'step_count'"),
    ({"step_count": -1}, ValueError, "CosineWarmupLR: step_count must be at least 0, got -1"),
    ({"step_count": 2**70}, ValueError,
     f"CosineWarmupLR: step_count must be at most {2**63 - 1}, got {2**70}"),
    ({"step_count": 1.5}, TypeError, "CosineWarmupLR: step_count must be an int, got float"),
    ({"step_count": 1, "base_lrs": [0.1]}, ValueError,
     "CosineWarmupLR.load_state_dict: 'base_lrs' has 1 values for 2 parameter groups"),
    ({"step_count": 1, "min_lrs": [0.1, float("nan")]}, ValueError, "CosineWarmupLR: min_lrs must be finite, got nan"),
    ({"step_count": 1, "min_lrs": 0.1}, TypeError, "CosineWarmupLR.load_state_dict: 'min_lrs' must be a list"),
])
def test_schedule_load_state_dict_refusals_change_nothing(state, error, message):
    opt = nn.AdamW([{"params": nn.Linear(2, 2).parameters()}, {"params": nn.Linear(2, 2).parameters()}])
    schedule = nn.CosineWarmupLR(opt, 2, 10)
    schedule.step()
    before = schedule.state_dict()
    with pytest.raises(error) as e:
        schedule.load_state_dict(state)
    assert str(e.value) == message
    assert schedule.state_dict() == before


def test_schedule_settings_that_ruin_the_rate_are_refused():
    opt = nn.SGD(nn.Linear(2, 2).parameters(), lr=0.1)
    for make, message in [(lambda: nn.CosineWarmupLR(opt, 1, 10, -1e-4), "CosineWarmupLR: min_lr must be non-negative, got -0.0001"),
                          (lambda: nn.CosineWarmupLR(opt, 1, 10, float("nan")), "CosineWarmupLR: min_lr must be finite, got nan"),
                          (lambda: nn.CosineWarmupLR(opt, 1, 10, [0.0, 0.0]),
                           "CosineWarmupLR: min_lr needs one value per parameter group"),
                          (lambda: nn.StepLR(opt, 1, -0.5), "StepLR: gamma must be non-negative, got -0.5"),
                          (lambda: nn.StepLR(opt, 1, float("inf")), "StepLR: gamma must be finite, got inf")]:
        with pytest.raises(ValueError) as e:
            make()
        assert str(e.value) == message
    with pytest.raises(TypeError, match="min_lr must be a number or a list of numbers"):
        nn.CosineWarmupLR(opt, 1, 10, "0.1")
