"""The library's operations beyond the base set, from Python: values and gradients against PyTorch in
float64, the masks against the visibility rules, and the library's own errors."""
import gc

import numpy as np
import pytest
import torch

import _corvane as cv
from _corvane import ops
from reference_attention import torch_attention, torch_heads, visible


def torch_rope(x, positions, base, head_dim, per_head):
    d = x.shape[1] // 3
    heads = d // head_dim if per_head else 1
    cols = []
    y = x.clone()
    t = torch.tensor(positions, dtype=torch.float64)[:, None]
    for u in range(0, head_dim, 2):
        angle = t / base ** (u / head_dim)
        c, s = torch.cos(angle)[:, 0], torch.sin(angle)[:, 0]
        for offset in (0, d):
            for j in range(heads):
                col = offset + j * head_dim + u
                a, b = x[:, col], x[:, col + 1]
                cols.append((col, a * c - b * s, a * s + b * c))
    for col, a, b in cols:
        y = y.index_copy(1, torch.tensor([col, col + 1]), torch.stack([a, b], dim=1))
    return y


def torch_scan(x, a, b, c, d):
    h = torch.zeros(x.shape[1], dtype=x.dtype)
    ys = []
    for t in range(x.shape[0]):
        h = a @ h + b[:, 0] * x[t]
        ys.append(c[0] * h + d[0, 0] * x[t])
    return torch.stack(ys)


# name: (corvane function, torch function, input shapes)
CASES = {
    "relu": (ops.relu, torch.relu, [(3, 5)]),
    "sigmoid": (ops.sigmoid, torch.sigmoid, [(3, 5)]),
    "add_scalar": (lambda x: ops.add_scalar(x, 0.75), lambda x: x + np.float32(0.75), [(3, 5)]),
    "mul_row": (ops.mul_row, lambda x, r: x * r, [(3, 5), (1, 5)]),
    "mul_col": (ops.mul_col, lambda x, c: x * c, [(3, 5), (3, 1)]),
    "rms_row": (lambda x: ops.rms_row(x, 1e-5),
                lambda x: torch.sqrt((x * x).mean(dim=1, keepdim=True) + np.float32(1e-5)), [(4, 6)]),
    "slice_cols": (lambda x: ops.slice_cols(x, 1, 4), lambda x: x[:, 1:4], [(3, 5)]),
    "concat_cols": (lambda a, b, c: ops.concat_cols([a, b, c]), lambda a, b, c: torch.cat([a, b, c], dim=1),
                    [(3, 2), (3, 1), (3, 4)]),
    "linear": (ops.linear, lambda x, w, b: x @ w + b, [(4, 3), (3, 5), (1, 5)]),
    "fused_attention causal": (lambda q, k, v: ops.fused_attention(q, k, v, 0.5, 3, True),
                               lambda q, k, v: torch_attention(q, k, v, 0.5, visible(6, 3, True)),
                               [(6, 4), (6, 4), (6, 3)]),
    "fused_attention full": (lambda q, k, v: ops.fused_attention(q, k, v, 0.3, seq_len=0, causal=False),
                             lambda q, k, v: torch_attention(q, k, v, 0.3, visible(5, 0, False)),
                             [(5, 2), (5, 2), (5, 4)]),
    "swa_attention": (lambda q, k, v: ops.swa_attention(q, k, v, 0.5, window=3, n_global=1, seq_len=8),
                      lambda q, k, v: torch_attention(q, k, v, 0.5, visible(16, 8, window=3, n_global=1)),
                      [(16, 4), (16, 4), (16, 2)]),
    "fused_attention_heads": (lambda qkv: ops.fused_attention_heads(qkv, 2, 0.5, 4, True),
                              lambda qkv: torch_heads(qkv, 2, lambda q, k, v: torch_attention(
                                  q, k, v, 0.5, visible(8, 4, True))), [(8, 12)]),
    "swa_attention_heads": (lambda qkv: ops.swa_attention_heads(qkv, 2, 0.5, 2, 1, 4),
                            lambda qkv: torch_heads(qkv, 2, lambda q, k, v: torch_attention(
                                q, k, v, 0.5, visible(8, 4, window=2, n_global=1))), [(8, 12)]),
    "apply_rope per head": (lambda x: ops.apply_rope(x, [0, 1, 2, 7], 10000.0, 2),
                            lambda x: torch_rope(x, [0, 1, 2, 7], 10000.0, 2, True), [(4, 12)]),
    "apply_rope first head": (lambda x: ops.apply_rope(x, [3, 1, 4], 100.0, 4, per_head=False),
                              lambda x: torch_rope(x, [3, 1, 4], 100.0, 4, False), [(3, 18)]),
    "ssm_scan": (ops.ssm_scan, torch_scan, [(5, 3), (3, 3), (3, 1), (1, 3), (1, 1)]),
    "checkpoint": (lambda x, w: ops.checkpoint(lambda v: ops.gelu(ops.matmul(v, w)), x),
                   lambda x, w: torch.nn.functional.gelu(x @ w, approximate="tanh"), [(4, 3), (3, 5)]),
}


@pytest.mark.parametrize("name", CASES)
def test_values_and_gradients_against_torch(name, rng, torch_check):
    cv_fn, torch_fn, shapes = CASES[name]
    arrays = [rng.standard_normal(s).astype(np.float32) * 0.5 for s in shapes]
    torch_check(cv_fn, torch_fn, arrays, tol=2e-5)


@pytest.mark.parametrize("name, torch_fn", [
    ("scale_", lambda x: x * np.float32(1.5)), ("relu_", torch.relu), ("sigmoid_", torch.sigmoid)])
def test_in_place_variants_change_and_return_their_input(name, torch_fn, rng, assert_close):
    a = rng.standard_normal((3, 4)).astype(np.float32)
    x = cv.tensor(a)
    args = (x, 1.5) if name == "scale_" else (x,)
    assert getattr(ops, name)(*args) is x
    assert_close(x.data, torch_fn(torch.tensor(a, dtype=torch.float64)))


def test_checkpoint_records_one_node_and_calls_fn_again_in_backward(rng):
    calls = []
    w = cv.tensor(rng.standard_normal((3, 3)).astype(np.float32), requires_grad=True)

    def fn(v):
        calls.append(v.shape)
        return ops.silu(ops.matmul(v, w))

    x = cv.tensor(rng.standard_normal((2, 3)).astype(np.float32), requires_grad=True)
    gc.collect()
    base = cv.live_variables()
    y = ops.checkpoint(fn, x)
    assert cv.live_variables() == base + 1  # fn's matmul and silu nodes are not kept, only the result
    assert len(calls) == 1
    np.testing.assert_array_equal(y.data, fn(x).data)
    cv.backward(ops.mean(y))
    assert len(calls) == 3  # checkpoint's forward, the direct call above, then the recomputation
    with cv.no_grad():
        assert ops.checkpoint(fn, x).requires_grad is False


@pytest.mark.parametrize("fn, error, message", [
    (lambda v: None, TypeError, "checkpoint: fn must return a Variable"),
    (lambda v: 3, TypeError, "checkpoint: fn must return a Variable"),
    (lambda v: 1 / 0, ZeroDivisionError, "division by zero"),
])
def test_checkpoint_refuses_bad_callables(fn, error, message):
    x = cv.tensor(np.ones((2, 2), np.float32), requires_grad=True)
    with pytest.raises(error, match=message):
        ops.checkpoint(fn, x)


@pytest.mark.parametrize("rows, seq_len, causal", [(4, 2, True), (5, 0, False), (6, 3, False), (6, 0, True)])
def test_attention_mask_marks_what_fused_attention_hides(rows, seq_len, causal):
    mask = ops.attention_mask(rows, seq_len, causal)
    assert mask.dtype == np.float32 and mask.shape == (rows, rows)
    np.testing.assert_array_equal(mask, np.where(visible(rows, seq_len, causal), 0.0, -1e9).astype(np.float32))


@pytest.mark.parametrize("rows, window, n_global, seq_len", [(8, 3, 1, 0), (8, 3, 0, 0), (12, 2, 2, 6), (4, 9, 0, 0)])
def test_window_mask_marks_what_swa_attention_hides(rows, window, n_global, seq_len):
    mask = ops.window_mask(rows, window, n_global, seq_len)
    want = visible(rows, seq_len, window=window, n_global=n_global)
    np.testing.assert_array_equal(mask, np.where(want, 0.0, -1e9).astype(np.float32))


def test_window_mask_of_the_worked_example():
    seen = ops.window_mask(8, 3, 1) == 0
    assert np.flatnonzero(seen[5]).tolist() == [0, 3, 4, 5]
    assert np.flatnonzero(seen[2]).tolist() == [0, 1, 2]
    assert np.flatnonzero(ops.window_mask(8, 3, 0)[5] == 0).tolist() == [3, 4, 5]


def v(shape, requires_grad=False):
    return cv.tensor(np.ones(shape, np.float32), requires_grad=requires_grad)


@pytest.mark.parametrize("call, message", [
    (lambda: ops.mul_row(v((2, 3)), v((1, 2))), r"mul_row: r must be \[1, cols\(x\)\]"),
    (lambda: ops.mul_col(v((2, 3)), v((3, 1))), r"mul_col: c must be \[rows\(x\), 1\]"),
    (lambda: ops.slice_cols(v((2, 3)), 2, 2), "slice_cols: bad range"),
    (lambda: ops.concat_cols([]), "concat_cols: empty input"),
    (lambda: ops.concat_cols([v((2, 1)), v((3, 1))]), "concat_cols: row mismatch"),
    (lambda: ops.linear(v((2, 3)), v((2, 3)), v((1, 3))), "matmul: inner dimensions disagree"),
    (lambda: ops.linear(v((2, 3)), v((3, 4)), v((1, 3))), r"add_bias: bias must be \[1, cols\(x\)\]"),
    (lambda: ops.fused_attention(v((5, 2)), v((5, 2)), v((5, 2)), 1.0, 2), "fused_attention: rows not a multiple of seq_len"),
    (lambda: ops.fused_attention(v((4, 3)), v((4, 4)), v((4, 2)), 1.0), "fused_attention: shape mismatch"),
    (lambda: ops.swa_attention(v((4, 2)), v((4, 2)), v((4, 2)), 1.0, 0), "swa_attention: window must be >= 1"),
    (lambda: ops.apply_rope(v((1, 10)), [0], 1.0, 2), "apply_rope: cols must be divisible by 3"),
    (lambda: ops.apply_rope(v((1, 12)), [0], 1.0, 3), "apply_rope: head_dim must be even and <= d"),
    (lambda: ops.apply_rope(v((1, 18)), [0], 1.0, 4), "apply_rope: d must be a multiple of head_dim"),
    (lambda: ops.apply_rope(v((2, 12)), [0], 1.0, 2), "apply_rope: one position per row"),
    (lambda: ops.apply_rope(v((1, 12)), [0], 0.0, 2), "apply_rope: base must be a finite number > 0"),
    (lambda: ops.apply_rope(v((1, 12)), [0], -2.0, 2), "apply_rope: base must be a finite number > 0"),
    (lambda: ops.apply_rope(v((1, 12)), [0], float("nan"), 2), "apply_rope: base must be a finite number > 0"),
    (lambda: ops.apply_rope(v((1, 12)), [0], float("inf"), 2), "apply_rope: base must be a finite number > 0"),
    (lambda: ops.rms_row(v((2, 3)), -1e-5), "rms_row: eps must be a finite number >= 0"),
    (lambda: ops.rms_row(v((2, 3)), float("nan")), "rms_row: eps must be a finite number >= 0"),
    (lambda: ops.rms_row(v((2, 3)), float("inf")), "rms_row: eps must be a finite number >= 0"),
    (lambda: ops.ssm_scan(v((4, 3)), v((3, 3)), v((1, 3)), v((1, 3)), v((1, 1))), "ssm_scan: shape mismatch"),
    (lambda: ops.attention_mask(5, 2), "attention_mask: rows not a multiple of seq_len"),
    (lambda: ops.attention_mask(0), "Matrix dimensions cannot be zero"),
    (lambda: ops.window_mask(4, 0), "swa_attention: window must be >= 1"),
])
def test_library_errors_reach_python_with_their_messages(call, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call()


@pytest.mark.parametrize("call", [
    lambda: ops.relu(None),
    lambda: ops.linear(v((2, 2)), v((2, 2)), None),
    lambda: ops.concat_cols([v((2, 2)), None]),
    lambda: ops.checkpoint(lambda x: x, None),
    lambda: ops.checkpoint(None, v((1, 1))),
    lambda: ops.slice_cols(v((2, 3)), -1, 2),
    lambda: ops.apply_rope(v((1, 12)), [0.5], 1.0, 2),
])
def test_refused_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()
