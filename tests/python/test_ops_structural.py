"""ops.matmul, ops.mean, ops.transpose, ops.dropout and ops.clip_grad_norm against float64 references."""
import math

import numpy as np
import pytest
import torch

import _corvane as cv
from _corvane import ops


def randn(rng, shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


@pytest.mark.parametrize("m, k, n", [(1, 1, 1), (2, 3, 4), (17, 33, 9), (64, 128, 70), (5, 1, 6)])
@pytest.mark.parametrize("grads", [[True, True], [True, False], [False, True]], ids=["both", "a only", "b only"])
def test_matmul_matches_torch(torch_check, rng, m, k, n, grads):
    torch_check(ops.matmul, torch.matmul, [randn(rng, (m, k)), randn(rng, (k, n))], grads, tol=3e-5)


@pytest.mark.parametrize("m, k, n", [(3, 5, 4), (150, 97, 130)])
def test_matmul_adds_into_gradients_that_already_exist(assert_close, rng, m, k, n):
    # Second backward over the same graph, and a backward after zero_grad: the inputs' gradients
    # exist already, so the products are added into them in place.
    a_np, b_np, w_np = randn(rng, (m, k)), randn(rng, (k, n)), randn(rng, (m, n))
    a, b = cv.tensor(a_np, requires_grad=True), cv.tensor(b_np, requires_grad=True)
    loss = ops.mean(ops.mul(ops.matmul(a, b), cv.tensor(w_np)))
    g = w_np.astype(np.float64) / (m * n)
    da, db = g @ b_np.astype(np.float64).T, a_np.astype(np.float64).T @ g
    cv.backward(loss)
    cv.backward(loss)
    # Every node pushes its whole stored gradient again: the mean's grows 1 -> 2, the mul's 1 -> 3,
    # the matmul's 1 -> 4, so the leaves end at 1 + 4 = 5 times their single-pass gradient.
    assert_close(a.grad, 5 * da, 3e-5, "a after two passes")
    assert_close(b.grad, 5 * db, 3e-5, "b after two passes")
    cv.zero_grad([a, b])
    cv.backward(ops.mean(ops.mul(ops.matmul(a, b), cv.tensor(w_np))))
    assert_close(a.grad, da, 3e-5, "a after zero_grad")
    assert_close(b.grad, db, 3e-5, "b after zero_grad")


@pytest.mark.parametrize("shape", [(1, 1), (2, 3), (31, 17), (128, 96)])
@pytest.mark.parametrize("name", ["mean", "transpose"])
def test_reduction_and_transpose_match_torch(torch_check, rng, shape, name):
    cv_fn, torch_fn = {"mean": (ops.mean, lambda x: x.mean().reshape(1, 1)), "transpose": (ops.transpose, torch.t)}[name]
    torch_check(cv_fn, torch_fn, [randn(rng, shape, 1.0) + 0.25])


def test_mean_of_ones_spreads_gradient_evenly():
    x = cv.tensor(np.ones((2, 3), np.float32), requires_grad=True)
    y = ops.mean(x)
    np.testing.assert_array_equal(y.data, [[1.0]])
    cv.backward(y)
    np.testing.assert_allclose(x.grad, np.full((2, 3), 1.0 / 6.0), rtol=1e-7)


class MT19937_64:
    """The 64-bit Mersenne Twister with its standard parameters and seeding."""
    MASK = (1 << 64) - 1

    def __init__(self, seed):
        self.mt = [seed & self.MASK]
        for i in range(1, 312):
            prev = self.mt[-1]
            self.mt.append((6364136223846793005 * (prev ^ (prev >> 62)) + i) & self.MASK)
        self.index = 312

    def __call__(self):
        if self.index == 312:
            for i in range(312):
                x = (self.mt[i] & 0xFFFFFFFF80000000) | (self.mt[(i + 1) % 312] & 0x7FFFFFFF)
                self.mt[i] = self.mt[(i + 156) % 312] ^ (x >> 1) ^ (0xB5026F5AA96619E9 if x & 1 else 0)
            self.index = 0
        y = self.mt[self.index]
        self.index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        return (y ^ (y >> 43)) & self.MASK


def uint64_to_float32(w):
    """Round-to-nearest-even conversion straight from the integer (no detour through double)."""
    shift = max(w.bit_length() - 24, 0)
    mant, rest = w >> shift, w & ((1 << shift) - 1)
    half = 1 << (shift - 1) if shift else 0
    if shift and (rest > half or (rest == half and mant & 1)):
        mant += 1
    return np.float32(mant * 2.0 ** shift)


def test_mt19937_64_reference_generator():
    # First outputs of std::mt19937_64 seeded with 123456789.
    g = MT19937_64(123456789)
    assert [g(), g(), g()] == [6435547048506935310, 4923172384746461813, 2520679223035091359]


def dropout_multiplier(shape, p, seed):
    """Per-entry factor of inverted dropout: 1 / (1 - p) where kept, 0 where dropped."""
    g = MT19937_64(seed)
    keep = np.float32(1.0) - np.float32(p)
    factor = np.float32(1.0) / keep
    out = np.empty(shape, np.float32)
    for idx in np.ndindex(*shape):
        u = uint64_to_float32(g()) * np.float32(2.0 ** -64)
        u = min(u, np.float32(0.99999994))
        out[idx] = factor if keep > u else 0.0
    return out


@pytest.mark.parametrize("shape, p, seed", [
    ((1, 1), 0.5, 0),
    ((7, 9), 0.1, 42),
    ((16, 40), 0.5, 2**64 - 1),   # more entries than one generator state (312 words)
    ((3, 5), 0.9, 123456789),
])
def test_dropout_mask_matches_mt19937_64(torch_check, rng, shape, p, seed):
    mult = dropout_multiplier(shape, p, seed)
    out = torch_check(lambda x: ops.dropout(x, p, seed), lambda x: x * torch.tensor(mult, dtype=torch.float64),
                      [randn(rng, shape) + 3.0])  # shifted away from 0 so a kept entry is never 0
    assert ((out.data == 0) == (mult == 0)).all()


def test_dropout_is_deterministic_per_seed(rng):
    x = cv.tensor(randn(rng, (8, 8)) + 3.0)
    a, b, c = (ops.dropout(x, 0.5, seed).data for seed in (7, 7, 8))
    np.testing.assert_array_equal(a, b)
    assert ((a == 0) != (c == 0)).any()


def test_dropout_with_p_zero_returns_the_same_object():
    x = cv.tensor(np.ones((2, 2), np.float32), requires_grad=True)
    assert ops.dropout(x, 0.0, 5) is x


@pytest.mark.parametrize("p", [1.0, -0.1, 1.5])
def test_dropout_rejects_p_outside_unit_interval(p):
    with pytest.raises(RuntimeError) as info:
        ops.dropout(cv.tensor(np.ones((2, 2), np.float32)), p, 1)
    assert str(info.value) == "dropout: p must be in [0, 1)"


def params_with_grads(rng, shapes):
    """Leaves of the given shapes whose gradients are random (set through one backward pass)."""
    leaves = [cv.tensor(randn(rng, s), requires_grad=True) for s in shapes]
    loss = None
    for leaf, s in zip(leaves, shapes):
        term = ops.mean(ops.mul(leaf, cv.tensor(randn(rng, s, 50.0 * s[0] * s[1]))))
        loss = term if loss is None else ops.add(loss, term)
    cv.backward(loss)
    return leaves


@pytest.mark.parametrize("max_norm_factor", [0.25, 0.999, 1.0, 4.0])
def test_clip_grad_norm_matches_float64_norm(rng, max_norm_factor):
    params = params_with_grads(rng, [(3, 4), (1, 7), (10, 2)])
    before = [p.grad for p in params]
    norm = np.sqrt(sum((g.astype(np.float64) ** 2).sum() for g in before))
    max_norm = float(np.float32(norm * max_norm_factor))

    returned = ops.clip_grad_norm(params, max_norm)

    assert type(returned) is float
    assert returned == float(np.float32(norm))
    factor = np.float32(max_norm) / np.float32(norm) if np.float32(norm) > np.float32(max_norm) else np.float32(1)
    for p, g in zip(params, before):
        np.testing.assert_allclose(p.grad, g * factor, rtol=2e-7)
    after = np.sqrt(sum((p.grad.astype(np.float64) ** 2).sum() for p in params))
    assert after <= max_norm * (1 + 1e-6)


def test_clip_grad_norm_accepts_tuple_empty_list_and_nodes_without_gradient(rng):
    params = params_with_grads(rng, [(2, 2)])
    g = params[0].grad
    fresh = cv.tensor(np.ones((3, 3), np.float32), requires_grad=True)  # gradient never populated
    assert ops.clip_grad_norm((params[0], fresh), 1e9) == pytest.approx(np.linalg.norm(g.astype(np.float64)), 1e-6)
    assert ops.clip_grad_norm([], 1.0) == 0.0
    with pytest.raises(RuntimeError, match="grad not populated"):
        fresh.grad


def test_matmul_rejects_disagreeing_inner_dimensions():
    a = cv.tensor(np.ones((2, 3), np.float32), requires_grad=True)
    with pytest.raises(RuntimeError) as info:
        ops.matmul(a, a)
    assert str(info.value) == "matmul: inner dimensions disagree"


@pytest.mark.parametrize("max_norm, shown", [(-1.0, "-1"), (float("nan"), "nan"), (float("-inf"), "-inf")])
def test_clip_grad_norm_refuses_negative_and_nan_bounds(max_norm, shown):
    w = cv.tensor(np.ones((1, 2), np.float32), requires_grad=True)
    cv.backward(cv.ops.mean(w))
    with pytest.raises(RuntimeError) as e:
        cv.ops.clip_grad_norm([w], max_norm)
    assert str(e.value) == f"clip_grad_norm: max_norm must be non-negative, got {shown}"
    np.testing.assert_array_equal(w.grad, np.full((1, 2), 0.5, np.float32))
    assert cv.ops.clip_grad_norm([w], float("inf")) == pytest.approx(math.sqrt(0.5))  # infinity only measures
