"""Property tests of the Python API (Hypothesis): random operations, shapes, input dtypes and values. Every
call either returns what PyTorch computes in float64 from the same float32 inputs, within tolerance, or
raises one of the library's Python exceptions (and then only for shapes the operation does not take); it
never crashes the interpreter.

Values on a grid of eighths keep the float32 arithmetic well conditioned (means of equal values are exact),
so a tolerance check is sound for every shape Hypothesis finds; a second property feeds extreme values
(NaN, infinities, 1e38, subnormals) and checks only the shape of what comes back (or that the shapes
were ones the operation does not take)."""
import numpy as np
import pytest
import torch
import torch.nn.functional as F
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _corvane as cv

ops = cv.ops
nn = cv.nn
LIBRARY_ERRORS = (RuntimeError, ValueError, TypeError, IndexError)
PROPERTY = settings(max_examples=300, deadline=None, derandomize=True,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

dims = st.integers(1, 6)
array_dtypes = st.sampled_from([np.float32, np.float64, np.float16, np.int8, np.int32, np.uint8])
id_dtypes = st.sampled_from([np.int8, np.uint8, np.int16, np.int32, np.int64, np.uint64, np.float32, np.float64,
                             np.bool_])


@st.composite
def arrays(draw, shape, values=st.integers(-64, 64).map(lambda k: k / 8)):
    """An array of the shape, in a random dtype that holds the values exactly (ints for integer dtypes)."""
    dtype = draw(array_dtypes)
    data = np.array(draw(st.lists(values, min_size=int(np.prod(shape)), max_size=int(np.prod(shape)))),
                    np.float64).reshape(shape)
    if np.issubdtype(dtype, np.integer):
        data = np.clip(np.nan_to_num(np.round(data)), np.iinfo(dtype).min, np.iinfo(dtype).max)
    with np.errstate(over="ignore"):  # 3e38 becomes inf in float16: one more extreme value
        return data.astype(dtype)


def maybe_other(d, shape):
    """The same shape mostly; sometimes another, to exercise the shape checks."""
    return shape if d.draw(st.integers(0, 4)) else (d.draw(dims), d.draw(dims))


def layernorm_ref(x, g, b):
    return F.layer_norm(x, (x.shape[1],), g[0], b[0], float(np.float32(1e-5)))


def rmsnorm_ref(x, w):
    return x / torch.sqrt((x * x).mean(dim=1, keepdim=True) + float(np.float32(1e-5))) * w


# name: (number of array inputs, shape rule from the first shape, corvane call, torch float64 reference)
OPS = {
    "add": (2, lambda d, s: [s, maybe_other(d, s)], ops.add, torch.add),
    "sub": (2, lambda d, s: [s, maybe_other(d, s)], ops.sub, torch.sub),
    "mul": (2, lambda d, s: [s, maybe_other(d, s)], ops.mul, torch.mul),
    "matmul": (2, lambda d, s: [s, (s[1], d.draw(dims)) if d.draw(st.integers(0, 4)) else (d.draw(dims), d.draw(dims))],
               ops.matmul, torch.matmul),
    "add_bias": (2, lambda d, s: [s, (1, s[1]) if d.draw(st.integers(0, 4)) else (d.draw(dims), d.draw(dims))],
                 ops.add_bias, torch.add),
    "gelu": (1, lambda d, s: [s], ops.gelu, lambda x: F.gelu(x, approximate="tanh")),
    "silu": (1, lambda d, s: [s], ops.silu, F.silu),
    "softmax": (1, lambda d, s: [s], ops.softmax, lambda x: torch.softmax(x, dim=1)),
    "mean": (1, lambda d, s: [s], ops.mean, lambda x: x.mean().reshape(1, 1)),
    "transpose": (1, lambda d, s: [s], ops.transpose, lambda x: x.T),
    "scale": (1, lambda d, s: [s], lambda x: ops.scale(x, -1.5), lambda x: x * -1.5),
    "layernorm": (3, lambda d, s: [s, (1, s[1]), (1, s[1])], ops.layernorm, layernorm_ref),
    "rmsnorm": (2, lambda d, s: [s, (1, s[1]) if d.draw(st.integers(0, 4)) else (1, d.draw(dims))],
                ops.rmsnorm, rmsnorm_ref),
}


def takes(name, shapes):
    """Whether the library takes these shapes: torch broadcasts more, the library only what its operations name."""
    first = shapes[0]
    if name in ("add", "sub", "mul"):
        return shapes[1] == first
    if name == "matmul":
        return shapes[1][0] == first[1]
    if name in ("add_bias", "rmsnorm"):
        return shapes[1] == (1, first[1])
    return True


def assert_refused_only_shapes_it_does_not_take(name, inputs, error):
    shapes = [a.shape for a in inputs]
    assert not takes(name, shapes), f"{name} refused {shapes}: {error!r}"


def assert_close(actual, expected, tol=1e-4):
    """Relative, with an absolute floor from the largest expected entry (at least 1e-3: a gradient that is
    exactly zero in float64, such as that of a softmax row's mean, is rounding noise in float32)."""
    expected = expected.detach().numpy()
    assert actual.shape == expected.shape
    floor = float(np.abs(expected).max()) if expected.size else 0.0
    np.testing.assert_allclose(actual.astype(np.float64), expected, rtol=tol, atol=tol * max(floor, 1e-3))


def run(call, *args):
    """call(*args) or the library's exception; anything else propagates and fails the test."""
    try:
        return call(*args)
    except LIBRARY_ERRORS as e:
        return e


@PROPERTY
@given(st.data(), st.sampled_from(sorted(OPS)), st.tuples(dims, dims))
def test_operations_match_torch_float64_or_raise(data, name, shape):
    n, shapes_of, cv_fn, torch_fn = OPS[name]
    inputs = [data.draw(arrays(s)) for s in shapes_of(data, shape)][:n]
    as32 = [np.asarray(a, np.float32) for a in inputs]
    th = [torch.tensor(a, dtype=torch.float64, requires_grad=True) for a in as32]
    try:
        ref = torch_fn(*th)
    except RuntimeError:
        ref = None  # shapes torch refuses: the library must refuse them too
    out = run(lambda: cv_fn(*[cv.tensor(a, requires_grad=True) for a in inputs]))
    if isinstance(out, Exception):
        assert_refused_only_shapes_it_does_not_take(name, inputs, out)
        return
    assert ref is not None and ref.ndim == 2, f"{name} accepted shapes {[a.shape for a in inputs]}"
    assert_close(out.data, ref)
    # The gradient of the mean reaches the first input as torch's does.
    first = cv.tensor(inputs[0], requires_grad=True)
    cv.backward(ops.mean(cv_fn(first, *[cv.tensor(a) for a in inputs[1:]])))
    ref.mean().backward()
    assert_close(first.grad, th[0].grad)


@PROPERTY
@given(st.data(), st.tuples(dims, dims), id_dtypes, st.booleans())
def test_ids_of_any_dtype_select_rows_or_raise(data, shape, dtype, as_loss):
    """embedding rows and cross_entropy targets: integer ids in range give torch's result, other integer
    ids a range error, and float or bool ids the TypeError naming the argument."""
    table = data.draw(arrays(shape))
    n = data.draw(dims) if not as_loss else shape[0]
    ids = np.array(data.draw(st.lists(st.integers(-2, shape[1 if as_loss else 0] + 1), min_size=n, max_size=n)))
    if np.issubdtype(dtype, np.unsignedinteger):
        ids = np.abs(ids)
    ids = ids.astype(dtype)
    t = torch.tensor(np.asarray(table, np.float32), dtype=torch.float64)
    call = (lambda: ops.cross_entropy(cv.tensor(table), ids)) if as_loss else (lambda: ops.embedding(cv.tensor(table), ids))
    out = run(call)
    what = "cross_entropy: targets" if as_loss else "embedding: ids"
    if dtype in (np.float32, np.float64, np.bool_):
        assert isinstance(out, TypeError) and str(out).startswith(f"{what} must be integers")
        return
    limit = shape[1] if as_loss else shape[0]
    if np.any(ids.astype(np.int64) < 0) or np.any(ids.astype(np.int64) >= limit):
        assert isinstance(out, RuntimeError), out
        return
    idx = torch.tensor(ids.astype(np.int64))
    ref = F.cross_entropy(t, idx).reshape(1, 1) if as_loss else t[idx]
    assert_close(out.data, ref)


extreme = st.sampled_from([np.nan, np.inf, -np.inf, 3.0e38, -3.0e38, 1e-45, -0.0, 0.0, 1.0, 88.0, -104.0])


@PROPERTY
@given(st.data(), st.sampled_from(sorted(OPS)), st.tuples(dims, dims))
def test_extreme_values_give_a_result_of_the_right_shape_or_raise(data, name, shape):
    n, shapes_of, cv_fn, torch_fn = OPS[name]
    inputs = [data.draw(arrays(s, values=extreme)) for s in shapes_of(data, shape)][:n]
    out = run(lambda: cv_fn(*[cv.tensor(a) for a in inputs]))
    if isinstance(out, Exception):
        assert_refused_only_shapes_it_does_not_take(name, inputs, out)
        return
    ref = torch_fn(*[torch.tensor(np.asarray(a, np.float32), dtype=torch.float64) for a in inputs])
    assert out.data.shape == tuple(ref.shape) and out.data.dtype == np.float32


@pytest.mark.parametrize("name", sorted(OPS))
def test_every_operation_is_exercised_with_valid_shapes(name):
    """Guards the strategies: each operation's shape rule yields shapes the library accepts."""
    n, shapes_of, cv_fn, _ = OPS[name]

    class Fixed:  # draws that always pick the matching shapes
        @staticmethod
        def draw(strategy):
            return 1 if strategy is not dims else 3
    shapes = shapes_of(Fixed, (2, 3))[:n]
    assert takes(name, shapes)
    out = cv_fn(*[cv.tensor(np.ones(s, np.float32)) for s in shapes])
    assert out.data.dtype == np.float32


# ---- optimizer settings: accepted and applied as torch.optim applies them, or refused naming the setting

setting_values = st.one_of(
    st.sampled_from([np.nan, np.inf, -np.inf, -1.0, -1e-30, 0.0, 1.0, 1.5, 1e39, 0.99999999, 3]),
    st.floats(0.0, 1.0), st.floats(0.0, 0.1))
# name: (settings it takes, the torch.optim class it matches, if any)
OPTIMIZERS = {
    "SGD": (["lr", "momentum", "weight_decay"], torch.optim.SGD),
    "AdamW": (["lr", "beta1", "beta2", "eps", "weight_decay"], torch.optim.AdamW),
    "Muon": (["lr", "momentum", "weight_decay", "ns_steps"], None),
}


def setting_is_valid(optimizer, name, value):
    if name == "ns_steps":
        return value >= 1
    x = np.float32(value) if not abs(value) >= 1e39 else np.float32(np.copysign(np.inf, value))
    if name in ("beta1", "beta2") or (name == "momentum" and optimizer == "Muon"):
        return 0 <= x < 1
    if name == "momentum":  # SGD: a NaN momentum counts as non-zero, as specified
        return bool(np.isnan(x) or x >= 0)
    return bool(np.isfinite(x) and x >= 0)


@st.composite
def optimizer_settings(draw, optimizer):
    names, _ = OPTIMIZERS[optimizer]
    settings = {}
    for name in draw(st.lists(st.sampled_from(names), unique=True)):
        settings[name] = draw(st.integers(-2, 6)) if name == "ns_steps" else draw(setting_values)
    if optimizer == "SGD" and "lr" not in settings:
        settings["lr"] = 0.01
    return settings


def torch_reference(optimizer, settings, values, grads, steps):
    s = {k: float(np.float32(v)) for k, v in settings.items()}
    betas = (s.pop("beta1", float(np.float32(0.9))), s.pop("beta2", float(np.float32(0.999))))
    if optimizer == "AdamW":
        s.setdefault("eps", float(np.float32(1e-8)))
        s.setdefault("weight_decay", float(np.float32(0.01)))
        s.setdefault("lr", float(np.float32(1e-3)))
        s["betas"] = betas
    ps = [torch.tensor(v, dtype=torch.float64, requires_grad=True) for v in values]
    opt = OPTIMIZERS[optimizer][1]([{"params": ps[:1], **s}, {"params": ps[1:], **s}])
    for _ in range(steps):
        for p, g in zip(ps, grads):
            p.grad = torch.tensor(g, dtype=torch.float64)
        opt.step()
    return [p.detach().numpy() for p in ps]


@PROPERTY
@given(st.data(), st.sampled_from(sorted(OPTIMIZERS)), st.booleans())
def test_optimizer_settings_are_applied_like_torch_or_refused_by_name(data, optimizer, as_groups):
    settings = data.draw(optimizer_settings(optimizer))
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    values = [rng.standard_normal(s).astype(np.float32) for s in ((3, 4), (2, 2))]
    grads = [rng.standard_normal(v.shape).astype(np.float32) for v in values]
    params = [cv.tensor(v, requires_grad=True) for v in values]
    cls = getattr(nn, optimizer)
    make = (lambda: cls([{"params": params[:1]}, {"params": params[1:]}], **settings)) if as_groups \
        else (lambda: cls(params, **settings))
    invalid = {k for k, v in settings.items() if not setting_is_valid(optimizer, k, v)}
    opt = run(make)
    if invalid:
        assert isinstance(opt, ValueError), (settings, opt)
        named = str(opt).split(":")[1].split()[0]
        assert str(opt).startswith(f"{optimizer}: ") and named in invalid, (settings, opt)
        return
    assert not isinstance(opt, Exception), (settings, opt)
    steps, used = 2, None
    for _ in range(steps):
        opt.zero_grad()
        for p, g in zip(params, grads):
            cv.backward(cv.ops.mean(cv.ops.mul(p, cv.tensor(g))))
        used = used or [p.grad for p in params]  # the same every step
        opt.step()
    ordinary = all(np.isfinite(float(v)) and abs(float(v)) <= 10 for v in settings.values())
    if OPTIMIZERS[optimizer][1] is None or not ordinary:
        assert all(p.data.shape == v.shape for p, v in zip(params, values))
        return
    for ours, ref in zip(params, torch_reference(optimizer, settings, values, used, steps)):
        np.testing.assert_allclose(ours.data, ref, rtol=1e-4, atol=1e-5)


@PROPERTY
@given(st.sampled_from(sorted(OPTIMIZERS)), setting_values, st.booleans())
def test_lr_writes_store_the_single_precision_value_or_are_refused(optimizer, value, through_group):
    params = nn.Linear(2, 2).parameters()
    opt = nn.SGD(params, lr=0.1) if optimizer == "SGD" else getattr(nn, optimizer)(params[:1] if optimizer == "Muon" else params)
    before = opt.lr

    def write():
        if through_group:
            opt.param_groups[0]["lr"] = value
        else:
            opt.lr = value
    out = run(write)
    if setting_is_valid(optimizer, "lr", value):
        assert out is None and opt.lr == float(np.float32(value)) == opt.param_groups[0]["lr"]
    else:
        assert isinstance(out, ValueError) and str(out).startswith(f"{optimizer}: lr must be ")
        assert opt.lr == before
