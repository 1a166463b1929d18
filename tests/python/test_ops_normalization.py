"""ops.layernorm, ops.rmsnorm, ops.embedding and ops.cross_entropy against PyTorch in float64."""
import math

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import _corvane as cv
from _corvane import ops

EPS = float(np.float32(1e-5))  # the library's single-precision 1e-5
SHAPES = [(1, 3), (1, 7), (4, 8), (19, 33)]  # with 1 or 2 columns dx cancels to rounding noise
GRADS = {"all": None, "x only": [True, False, False], "params only": [False, True, True]}


def randn(rng, shape, scale=1.0, shift=0.0):
    return (rng.standard_normal(shape) * scale + shift).astype(np.float32)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("eps", [None, 1e-3])
@pytest.mark.parametrize("grads", GRADS.values(), ids=GRADS.keys())
def test_layernorm_matches_torch(torch_check, rng, shape, eps, grads):
    r, c = shape
    arrays = [randn(rng, shape, 2.0, 0.5), randn(rng, (1, c), 1.0, 1.0), randn(rng, (1, c))]
    kw = {} if eps is None else {"eps": eps}
    torch_eps = EPS if eps is None else float(np.float32(eps))
    torch_check(lambda x, g, b: ops.layernorm(x, g, b, **kw),
                lambda x, g, b: F.layer_norm(x, (c,), g[0], b[0], torch_eps),
                arrays, grads, tol=2e-5)


@pytest.mark.parametrize("shape", [(4, 8), (300, 384)])
def test_layernorm_on_a_residual_stream_adds_into_the_existing_gradient(torch_check, rng, shape):
    # x + layernorm(x): the add's step gives x its gradient first, then layernorm adds its rows into it.
    r, c = shape
    arrays = [randn(rng, shape, 2.0, 0.5), randn(rng, (1, c), 1.0, 1.0), randn(rng, (1, c))]
    torch_check(lambda x, g, b: ops.add(x, ops.layernorm(x, g, b)),
                lambda x, g, b: x + F.layer_norm(x, (c,), g[0], b[0], EPS),
                arrays, tol=2e-5)


def test_layernorm_of_constant_row_is_beta(rng):
    beta = randn(rng, (1, 5))
    y = ops.layernorm(cv.tensor(np.full((2, 5), 3.25, np.float32)), cv.tensor(randn(rng, (1, 5))),
                      cv.tensor(beta))
    np.testing.assert_array_equal(y.data, np.repeat(beta, 2, axis=0))


def rmsnorm_ref(x, w):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + EPS) * w


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("grads", [None, [True, False], [False, True]], ids=["all", "x only", "w only"])
def test_rmsnorm_matches_torch(torch_check, rng, shape, grads):
    arrays = [randn(rng, shape, 1.5), randn(rng, (1, shape[1]), 1.0, 1.0)]
    torch_check(ops.rmsnorm, rmsnorm_ref, arrays, grads, tol=2e-5)


def test_rmsnorm_of_zero_row_is_zero_and_gives_w_no_gradient(torch_check, rng):
    x = randn(rng, (3, 4))
    x[1] = 0.0
    out = torch_check(ops.rmsnorm, rmsnorm_ref, [x, randn(rng, (1, 4))])
    np.testing.assert_array_equal(out.data[1], 0.0)


@pytest.mark.parametrize("table_shape, ids", [
    ((1, 1), [0]),
    ((5, 3), [2, 2]),                      # repeated ids add up
    ((7, 4), (6, 0, 3, 0, 0, 5)),          # tuple accepted; rows 1, 2, 4 untouched
    ((50, 16), list(range(49, -1, -2))),
])
def test_embedding_matches_torch(torch_check, rng, table_shape, ids):
    table = randn(rng, table_shape)
    torch_check(lambda t: ops.embedding(t, ids), lambda t: t[list(ids)], [table])


def test_embedding_gradient_counts_repeated_ids():
    table = cv.tensor(np.zeros((4, 3), np.float32), requires_grad=True)
    cv.backward(ops.mean(ops.embedding(table, [2, 2])))
    expected = np.zeros((4, 3), np.float32)
    expected[2] = 2.0 / 6.0
    np.testing.assert_allclose(table.grad, expected, rtol=1e-6)


@pytest.mark.parametrize("shape", [(1, 1), (1, 2), (4, 7), (33, 50)])
def test_cross_entropy_matches_torch(torch_check, rng, shape):
    targets = [int(t) for t in rng.integers(0, shape[1], shape[0])]
    torch_check(lambda z: ops.cross_entropy(z, targets),
                lambda z: F.cross_entropy(z, torch.tensor(targets)).reshape(1, 1),
                [randn(rng, shape, 3.0)])


def test_cross_entropy_of_two_equal_logits():
    logits = cv.tensor(np.zeros((1, 2), np.float32), requires_grad=True)
    loss = ops.cross_entropy(logits, [1])
    assert loss.shape == (1, 1)
    np.testing.assert_allclose(loss.data, [[math.log(2.0)]], rtol=1e-7)
    cv.backward(loss)
    np.testing.assert_allclose(logits.grad, [[0.5, -0.5]], rtol=1e-7)


def test_cross_entropy_floors_an_underflowed_probability():
    loss = ops.cross_entropy(cv.tensor(np.array([[0.0, -200.0]], np.float32)), [1])
    np.testing.assert_allclose(loss.data, [[27.631021]], rtol=1e-7)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_cross_entropy_of_a_nan_or_infinite_logit_is_nan(bad):
    # The floor guards log(0) only: a row with a NaN probability must not look like a finite loss.
    logits = np.zeros((2, 3), np.float32)
    logits[1, 0] = bad
    for target in (0, 2):
        loss = ops.cross_entropy(cv.tensor(logits), [1, target])
        assert np.isnan(loss.data[0, 0])


def _t(shape, fill=1.0):
    return cv.tensor(np.full(shape, fill, np.float32), requires_grad=True)


@pytest.mark.parametrize("call, error, message", [
    (lambda: ops.layernorm(_t((2, 3)), _t((1, 4)), _t((1, 3))), RuntimeError,
     "layernorm: gamma/beta must be [1, cols(x)]"),
    (lambda: ops.layernorm(_t((2, 3)), _t((1, 3)), _t((2, 3))), RuntimeError,
     "layernorm: gamma/beta must be [1, cols(x)]"),
    (lambda: ops.rmsnorm(_t((2, 3)), _t((1, 2))), RuntimeError, "rmsnorm: w must be [1, cols(x)]"),
    (lambda: ops.embedding(_t((3, 2)), [0, 3]), RuntimeError, "embedding: id out of range"),
    (lambda: ops.embedding(_t((3, 2)), [-1]), RuntimeError, "embedding: id out of range"),
    (lambda: ops.embedding(_t((3, 2)), []), RuntimeError, "Matrix dimensions cannot be zero"),
    (lambda: ops.cross_entropy(_t((3, 2)), [0, 1]), RuntimeError, "cross_entropy: one target per row"),
    (lambda: ops.cross_entropy(_t((3, 2)), [0, 9]), RuntimeError, "cross_entropy: one target per row"),
    (lambda: ops.cross_entropy(_t((2, 2)), [0, 2]), RuntimeError, "cross_entropy: target out of range"),
    (lambda: ops.cross_entropy(_t((2, 2)), [-1, 0]), RuntimeError, "cross_entropy: target out of range"),
])
def test_normalization_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message
