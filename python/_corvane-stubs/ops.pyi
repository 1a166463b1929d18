"""
differentiable op set (all gradchecked)
"""
from __future__ import annotations
import _corvane
import collections.abc
import numpy
import numpy.typing
import typing
# Token ids and positions: any sequence of integers, a NumPy integer array included.
_Indices: typing.TypeAlias = collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex] | numpy.typing.NDArray[numpy.integer[typing.Any]]
__all__: list[str] = ['add', 'add_bias', 'add_scalar', 'apply_rope', 'attention_mask', 'checkpoint', 'clip_grad_norm', 'concat_cols', 'cross_entropy', 'dropout', 'embedding', 'fused_attention', 'fused_attention_heads', 'gelu', 'kimi_attention', 'layernorm', 'linear', 'matmul', 'mean', 'mul', 'mul_col', 'mul_row', 'relu', 'relu_', 'rms_row', 'rmsnorm', 'scale', 'scale_', 'sigmoid', 'sigmoid_', 'silu', 'slice_cols', 'softmax', 'ssm_scan', 'sub', 'swa_attention', 'swa_attention_heads', 'transpose', 'window_mask']
def add(arg0: _corvane.Variable, arg1: _corvane.Variable) -> _corvane.Variable:
    ...
def add_bias(arg0: _corvane.Variable, arg1: _corvane.Variable) -> _corvane.Variable:
    ...
def add_scalar(arg0: _corvane.Variable, arg1: typing.SupportsFloat | typing.SupportsIndex) -> _corvane.Variable:
    ...
def apply_rope(x: _corvane.Variable, positions: _Indices, base: typing.SupportsFloat | typing.SupportsIndex, head_dim: typing.SupportsInt | typing.SupportsIndex, per_head: bool = True) -> _corvane.Variable:
    """
    Rotary positions on the query and key sections of a [rows, 3d] q|k|v matrix.
    """
def attention_mask(rows: typing.SupportsInt | typing.SupportsIndex, seq_len: typing.SupportsInt | typing.SupportsIndex = 0, causal: bool = True) -> numpy.typing.NDArray[numpy.float32]:
    """
    Additive [rows, rows] mask of fused_attention: -1e9 where a query may not look, else 0.
    """
def checkpoint(fn: collections.abc.Callable[[_corvane.Variable], _corvane.Variable], x: _corvane.Variable) -> _corvane.Variable:
    """
    fn(x) whose inner graph is not kept: the backward pass calls fn again and differentiates that.
    """
def clip_grad_norm(params: collections.abc.Sequence[_corvane.Variable], max_norm: typing.SupportsFloat | typing.SupportsIndex) -> float:
    ...
def concat_cols(xs: collections.abc.Sequence[_corvane.Variable]) -> _corvane.Variable:
    """
    Side by side, in list order; all of equal row count.
    """
def cross_entropy(arg0: _corvane.Variable, arg1: _Indices) -> _corvane.Variable:
    ...
def dropout(x: _corvane.Variable, p: typing.SupportsFloat | typing.SupportsIndex, seed: typing.SupportsInt | typing.SupportsIndex) -> _corvane.Variable:
    ...
def embedding(arg0: _corvane.Variable, arg1: _Indices) -> _corvane.Variable:
    ...
def fused_attention(q: _corvane.Variable, k: _corvane.Variable, v: _corvane.Variable, scale: typing.SupportsFloat | typing.SupportsIndex, seq_len: typing.SupportsInt | typing.SupportsIndex = 0, causal: bool = True) -> _corvane.Variable:
    """
    softmax(scale * q k^T, masked per sequence, causally if asked) v; one head.
    """
def fused_attention_heads(qkv: _corvane.Variable, n_heads: typing.SupportsInt | typing.SupportsIndex, scale: typing.SupportsFloat | typing.SupportsIndex, seq_len: typing.SupportsInt | typing.SupportsIndex = 0, causal: bool = True) -> _corvane.Variable:
    """
    fused_attention of every head of a [rows, 3d] q|k|v matrix -> [rows, d].
    """
def gelu(arg0: _corvane.Variable) -> _corvane.Variable:
    ...
def kimi_attention(q: _corvane.Variable, k: _corvane.Variable, v: _corvane.Variable, causal: bool = True, seq_len: typing.SupportsInt | typing.SupportsIndex = 0) -> _corvane.Variable:
    ...
def layernorm(x: _corvane.Variable, gamma: _corvane.Variable, beta: _corvane.Variable, eps: typing.SupportsFloat | typing.SupportsIndex = 9.999999747378752e-06) -> _corvane.Variable:
    ...
def linear(x: _corvane.Variable, w: _corvane.Variable, bias: _corvane.Variable) -> _corvane.Variable:
    """
    add_bias(matmul(x, w), bias) in one pass.
    """
def matmul(arg0: _corvane.Variable, arg1: _corvane.Variable) -> _corvane.Variable:
    ...
def mean(arg0: _corvane.Variable) -> _corvane.Variable:
    ...
def mul(arg0: _corvane.Variable, arg1: _corvane.Variable) -> _corvane.Variable:
    ...
def mul_col(arg0: _corvane.Variable, arg1: _corvane.Variable) -> _corvane.Variable:
    """
    x * c with c [rows(x), 1] broadcast over the columns.
    """
def mul_row(arg0: _corvane.Variable, arg1: _corvane.Variable) -> _corvane.Variable:
    """
    x * r with r [1, cols(x)] broadcast over the rows.
    """
def relu(arg0: _corvane.Variable) -> _corvane.Variable:
    ...
def relu_(arg0: _corvane.Variable) -> _corvane.Variable:
    """
    In place: relu of x's value; returns x.
    """
def rms_row(x: _corvane.Variable, eps: typing.SupportsFloat | typing.SupportsIndex) -> _corvane.Variable:
    """
    [rows(x), 1]: sqrt(mean of squares of each row + eps).
    """
def rmsnorm(arg0: _corvane.Variable, arg1: _corvane.Variable) -> _corvane.Variable:
    ...
def scale(arg0: _corvane.Variable, arg1: typing.SupportsFloat | typing.SupportsIndex) -> _corvane.Variable:
    ...
def scale_(arg0: _corvane.Variable, arg1: typing.SupportsFloat | typing.SupportsIndex) -> _corvane.Variable:
    """
    In place: x's value scaled by s; returns x.
    """
def sigmoid(arg0: _corvane.Variable) -> _corvane.Variable:
    ...
def sigmoid_(arg0: _corvane.Variable) -> _corvane.Variable:
    """
    In place: sigmoid of x's value; returns x.
    """
def silu(arg0: _corvane.Variable) -> _corvane.Variable:
    ...
def slice_cols(x: _corvane.Variable, c0: typing.SupportsInt | typing.SupportsIndex, c1: typing.SupportsInt | typing.SupportsIndex) -> _corvane.Variable:
    """
    Columns c0 up to, not including, c1.
    """
def softmax(arg0: _corvane.Variable) -> _corvane.Variable:
    ...
def ssm_scan(x: _corvane.Variable, a: _corvane.Variable, b: _corvane.Variable, c: _corvane.Variable, d: _corvane.Variable) -> _corvane.Variable:
    """
    h_t = A h_(t-1) + B * x_t, y_t = C * h_t + D x_t over the rows of x.
    """
def sub(arg0: _corvane.Variable, arg1: _corvane.Variable) -> _corvane.Variable:
    ...
def swa_attention(q: _corvane.Variable, k: _corvane.Variable, v: _corvane.Variable, scale: typing.SupportsFloat | typing.SupportsIndex, window: typing.SupportsInt | typing.SupportsIndex, n_global: typing.SupportsInt | typing.SupportsIndex = 0, seq_len: typing.SupportsInt | typing.SupportsIndex = 0) -> _corvane.Variable:
    """
    Causal attention over the last `window` positions plus the first n_global; one head.
    """
def swa_attention_heads(qkv: _corvane.Variable, n_heads: typing.SupportsInt | typing.SupportsIndex, scale: typing.SupportsFloat | typing.SupportsIndex, window: typing.SupportsInt | typing.SupportsIndex, n_global: typing.SupportsInt | typing.SupportsIndex = 0, seq_len: typing.SupportsInt | typing.SupportsIndex = 0) -> _corvane.Variable:
    """
    swa_attention of every head of a [rows, 3d] q|k|v matrix -> [rows, d].
    """
def transpose(arg0: _corvane.Variable) -> _corvane.Variable:
    ...
def window_mask(rows: typing.SupportsInt | typing.SupportsIndex, window: typing.SupportsInt | typing.SupportsIndex, n_global: typing.SupportsInt | typing.SupportsIndex = 0, seq_len: typing.SupportsInt | typing.SupportsIndex = 0) -> numpy.typing.NDArray[numpy.float32]:
    """
    Additive [rows, rows] mask of swa_attention: -1e9 where a query may not look, else 0.
    """
