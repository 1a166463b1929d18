"""Element-wise ops (add, sub, mul, add_bias, gelu, silu, softmax, scale) against PyTorch in float64."""
import numpy as np
import pytest
import torch
import torch.nn.functional as F

import _corvane as cv
from _corvane import ops

SHAPES = [(1, 1), (3, 5), (16, 31), (70, 300)]

# name: (corvane call, PyTorch float64 call, input shapes for an [r, c] case)
BINARY = {
    "add": (ops.add, torch.add, lambda r, c: [(r, c), (r, c)]),
    "sub": (ops.sub, torch.sub, lambda r, c: [(r, c), (r, c)]),
    "mul": (ops.mul, torch.mul, lambda r, c: [(r, c), (r, c)]),
    "add_bias": (ops.add_bias, torch.add, lambda r, c: [(r, c), (1, c)]),
}
UNARY = {
    "gelu": (ops.gelu, lambda x: F.gelu(x, approximate="tanh")),
    "silu": (ops.silu, F.silu),
    "softmax": (ops.softmax, lambda x: torch.softmax(x, dim=-1)),
    "scale": (lambda x: ops.scale(x, -1.75), lambda x: x * -1.75),
}


def randn(rng, shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


@pytest.mark.parametrize("name", BINARY)
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("grads", [[True, True], [True, False], [False, True]], ids=["both", "a only", "b only"])
def test_binary_op_matches_torch(torch_check, rng, name, shape, grads):
    cv_fn, torch_fn, shapes = BINARY[name]
    torch_check(cv_fn, torch_fn, [randn(rng, s) for s in shapes(*shape)], grads)


@pytest.mark.parametrize("name", UNARY)
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("spread", [1.0, 12.0])  # 12: saturated gelu/silu tails, peaked softmax rows
def test_unary_op_matches_torch(torch_check, rng, name, shape, spread):
    cv_fn, torch_fn = UNARY[name]
    torch_check(cv_fn, torch_fn, [randn(rng, shape, spread)], tol=3e-5)


def test_softmax_is_stable_for_large_logits(torch_check):
    x = np.array([[1000.0, 999.0, -1000.0], [88.0, 89.0, 90.0]], np.float32)
    out = torch_check(ops.softmax, lambda t: torch.softmax(t, dim=-1), [x])
    assert np.isfinite(out.data).all()


@pytest.mark.parametrize("s", [2, np.float32(0.5), np.float64(-3.0), np.int64(4), True])
def test_scale_accepts_any_number(s):
    x = np.arange(1, 7, dtype=np.float32).reshape(2, 3)
    np.testing.assert_array_equal(ops.scale(cv.tensor(x), s).data, x * np.float32(s))


def _t(shape):
    return cv.tensor(np.ones(shape, np.float32), requires_grad=True)


@pytest.mark.parametrize("call, error, message", [
    (lambda: ops.add(_t((2, 3)), _t((3, 2))), ValueError, "Matrix dimensions must match for addition"),
    (lambda: ops.sub(_t((2, 3)), _t((2, 4))), ValueError, "Matrix dimensions must match for subtraction"),
    (lambda: ops.mul(_t((2, 3)), _t((1, 3))), RuntimeError, "Matrix dimensions must match for hadamard product"),
    (lambda: ops.add_bias(_t((2, 3)), _t((2, 3))), RuntimeError, "add_bias: bias must be [1, cols(x)]"),
    (lambda: ops.add_bias(_t((2, 3)), _t((1, 4))), RuntimeError, "add_bias: bias must be [1, cols(x)]"),
])
def test_elementwise_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message
