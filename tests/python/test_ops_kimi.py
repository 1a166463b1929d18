"""ops.kimi_attention against the per-channel linear attention written in PyTorch float64."""
import numpy as np
import pytest
import torch

import _corvane as cv
from _corvane import ops

NONCAUSAL_GRAD = ("kimi_attention: non-causal backward not implemented; wrap in NoGrad for inference "
                  "or use causal=true")


def phi(x):
    return torch.where(x > 0, x + 1, torch.exp(x))  # ELU + 1


def kimi_ref(q, k, v, causal=True, seq_len=0):
    """Each feature column is its own 1-D attention: phi(q) * running sum of phi(k) v / running sum of phi(k)."""
    rows, d = q.shape
    t = seq_len or rows
    out = []
    for s in range(rows // t):
        block = slice(s * t, (s + 1) * t)
        fq, fk, vv = phi(q[block]), phi(k[block]), v[block, :d]
        if causal:
            num, den = torch.cumsum(fk * vv, 0), torch.cumsum(fk, 0)
        else:
            num, den = (fk * vv).sum(0).expand(t, d), fk.sum(0).expand(t, d)
        out.append(fq * num / torch.clamp(den, min=1e-8))
    return torch.cat(out)


def randn(rng, shape):
    return rng.standard_normal(shape).astype(np.float32)


# rows, d = cols(q) = cols(k), cols(v), seq_len
CASES = [
    (2, 1, 1, 0),      # (a single row would make dk analytically 0, leaving only rounding noise)
    (6, 4, 4, 3),
    (8, 3, 5, 0),      # v wider than q: its extra columns get a zero gradient
    (32, 8, 8, 8),
    (30, 16, 20, 10),
    (64, 5, 5, 16),
    (12, 2, 2, 12),
]


@pytest.mark.parametrize("rows, d, dv, seq_len", CASES)
def test_causal_matches_torch(torch_check, rng, rows, d, dv, seq_len):
    arrays = [randn(rng, (rows, d)), randn(rng, (rows, d)), randn(rng, (rows, dv))]
    torch_check(lambda q, k, v: ops.kimi_attention(q, k, v, True, seq_len),
                lambda q, k, v: kimi_ref(q, k, v, True, seq_len), arrays, tol=1e-4)


@pytest.mark.parametrize("grads", [[True, False, False], [False, True, False], [False, False, True]],
                         ids=["q", "k", "v"])
def test_causal_gradient_of_each_input_alone(torch_check, rng, grads):
    arrays = [randn(rng, (12, 4)), randn(rng, (12, 4)), randn(rng, (12, 4))]
    torch_check(lambda q, k, v: ops.kimi_attention(q, k, v, seq_len=4),
                lambda q, k, v: kimi_ref(q, k, v, True, 4), arrays, grads, tol=1e-4)


@pytest.mark.parametrize("rows, d, dv, seq_len", CASES)
def test_noncausal_forward_matches_torch_without_gradients(torch_check, rng, rows, d, dv, seq_len):
    arrays = [randn(rng, (rows, d)), randn(rng, (rows, d)), randn(rng, (rows, dv))]
    out = torch_check(lambda q, k, v: ops.kimi_attention(q, k, v, causal=False, seq_len=seq_len),
                      lambda q, k, v: kimi_ref(q, k, v, False, seq_len), arrays, [False] * 3, tol=1e-4)
    assert not out.requires_grad


def test_sequences_do_not_influence_each_other(rng):
    q, k, v = (randn(rng, (6, 3)) for _ in range(3))
    q2, k2, v2 = q.copy(), k.copy(), v.copy()
    for a in (q2, k2, v2):
        a[3:] = randn(rng, (3, 3))
    first = ops.kimi_attention(*(cv.tensor(a) for a in (q, k, v)), seq_len=3).data
    second = ops.kimi_attention(*(cv.tensor(a) for a in (q2, k2, v2)), seq_len=3).data
    np.testing.assert_array_equal(first[:3], second[:3])
    assert (first[3:] != second[3:]).any()


def test_defaults_are_causal_and_one_sequence(rng):
    leaves = [cv.tensor(randn(rng, (9, 4)), requires_grad=True) for _ in range(3)]
    np.testing.assert_array_equal(ops.kimi_attention(*leaves).data,
                                  ops.kimi_attention(*leaves, causal=True, seq_len=0).data)
    np.testing.assert_array_equal(ops.kimi_attention(*leaves).data,
                                  ops.kimi_attention(leaves[0], leaves[1], leaves[2], True, 0).data)


def test_single_row_is_phi_q_times_v(rng):
    q, k, v = randn(rng, (1, 6)), np.abs(randn(rng, (1, 6))), randn(rng, (1, 6))
    y = ops.kimi_attention(cv.tensor(q), cv.tensor(k), cv.tensor(v)).data
    np.testing.assert_allclose(y, phi(torch.tensor(q, dtype=torch.float64)).numpy() * v, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("trainable", [0, 1, 2])
def test_noncausal_refused_when_an_input_requires_grad(rng, trainable):
    # The refusal comes before any shape check, so mismatched shapes report it too.
    leaves = [cv.tensor(randn(rng, (4, 3 + i)), requires_grad=(i == trainable)) for i in range(3)]
    with pytest.raises(RuntimeError) as info:
        ops.kimi_attention(*leaves, causal=False, seq_len=3)
    assert str(info.value) == NONCAUSAL_GRAD


def _t(shape):
    return cv.tensor(np.ones(shape, np.float32), requires_grad=True)


@pytest.mark.parametrize("call, message", [
    (lambda: ops.kimi_attention(_t((6, 2)), _t((6, 2)), _t((6, 2)), seq_len=4),
     "kimi_attention: rows not a multiple of seq_len"),
    (lambda: ops.kimi_attention(_t((6, 4)), _t((6, 3)), _t((6, 4))), "KimiLinear: head_dim mismatch in q, k"),
    (lambda: ops.kimi_attention(_t((6, 4)), _t((6, 3)), _t((6, 4)), seq_len=4),
     "kimi_attention: rows not a multiple of seq_len"),
])
def test_kimi_errors(call, message):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("shapes", [
    [(6, 4), (6, 4), (6, 3)],   # v narrower than head_dim
    [(6, 4), (5, 4), (6, 4)],   # k shorter than q
    [(6, 4), (6, 4), (4, 4)],   # v shorter than q
])
def test_kimi_refuses_too_small_k_or_v_without_crashing(shapes):
    with pytest.raises((IndexError, RuntimeError)):
        ops.kimi_attention(*(_t(s) for s in shapes))
