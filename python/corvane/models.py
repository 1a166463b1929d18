"""Transformer language models written in Python from the bound layers.

`GPT` has the architecture of `nn.GPT2` (token and position embeddings, pre-norm blocks, a final
LayerNorm, logits through the tied token table) with the same parameter names and seeds, so with
softmax attention it computes GPT2's logits from GPT2's weights. Its attention can also be the
sliding window or per-channel linear attention, and its blocks can be mixed over depth by an
`AttnResStack`.
"""
from __future__ import annotations

from typing import Any

import _corvane
from _corvane import nn, ops

ATTENTIONS = ("softmax", "window", "linear")


def check_architecture(attention: str, window: int, global_tokens: int) -> None:
    """ValueError for an architecture GPT cannot build."""
    if attention not in ATTENTIONS:
        raise ValueError(f"unknown attention {attention!r} (choose from {', '.join(ATTENTIONS)})")
    if attention == "window":
        if not isinstance(window, int) or isinstance(window, bool) or window < 1:
            raise ValueError(f"window must be an integer >= 1, got {window!r}")
        if not isinstance(global_tokens, int) or isinstance(global_tokens, bool) or global_tokens < 0:
            raise ValueError(f"global tokens must be an integer >= 0, got {global_tokens!r}")
        # The layer holds both as unsigned 64-bit counts.
        if window >= 2**64 or global_tokens >= 2**64:
            raise ValueError(f"window and global tokens must be below 2**64, got {window} and {global_tokens}")


class Block(nn.Module):
    """x + attn(ln_1(x)), then + mlp(ln_2(.)), with the attention of choice; seeds as nn.Block.

    Called with one argument (as a layer of an AttnResStack) it uses `seq_len` for T. With
    `recompute` set it keeps no activations and recomputes them in the backward pass.
    """

    def __init__(self, d: int, n_heads: int, seed: int = 0, attention: str = "softmax", window: int = 64,
                 global_tokens: int = 0) -> None:
        super().__init__()
        check_architecture(attention, window, global_tokens)
        self.ln_1 = nn.LayerNorm(d)
        self.attn: nn.Module
        if attention == "softmax":
            self.attn = nn.CausalSelfAttention(d, n_heads, seed + 23)
        elif attention == "window":
            self.attn = nn.SlidingWindowAttention(d, n_heads, window, global_tokens, seed + 23)
        else:
            self.attn = nn.KimiLinearAttention(d, n_heads, seed + 23)
        self.ln_2 = nn.LayerNorm(d)
        self.mlp = nn.MLP(d, 4 * d, seed + 29)
        self.seq_len = 0
        self.recompute = False

    def body(self, x: _corvane.Variable, T: int) -> _corvane.Variable:
        x = ops.add(x, self.attn(self.ln_1(x), T))
        return ops.add(x, self.mlp(self.ln_2(x)))

    def forward(self, x: _corvane.Variable, T: int | None = None) -> _corvane.Variable:
        t = self.seq_len if T is None else T
        if self.recompute and _corvane.grad_enabled():
            return ops.checkpoint(lambda v: self.body(v, t), x)
        return self.body(x, t)


class GPT(nn.Module):
    """A GPT over a GPT2Config. Parameters: wte, wpe, h.0 ... h.(n_layers-1), ln_f, and with depth
    attention the blocks' mixing queries as depth.w.1 ... (the blocks then live under depth.f.j)."""

    def __init__(self, config: nn.GPT2Config, seed: int = 0, attention: str = "softmax", window: int = 64,
                 global_tokens: int = 0, depth_attention: bool = False) -> None:
        super().__init__()
        check_architecture(attention, window, global_tokens)
        self.n_ctx = config.n_ctx
        self.wte = nn.Embedding(config.vocab, config.d, seed + 31)
        self.wpe = nn.Embedding(config.n_ctx, config.d, seed + 37)
        plain = attention == "softmax" and not depth_attention
        blocks: list[nn.Module] = [nn.Block(config.d, config.n_heads, seed + 41 + i) if plain else
                  Block(config.d, config.n_heads, seed + 41 + i, attention, window, global_tokens)
                  for i in range(config.n_layers)]
        if depth_attention:
            self._blocks = blocks
            self.depth = nn.AttnResStack(blocks, config.d)
        else:
            self.h = blocks
        self.ln_f = nn.LayerNorm(config.d)
        self.checkpoint_blocks = False

    def forward(self, ids: list[int], seq_len: int = 0) -> _corvane.Variable:
        n = len(ids)
        if seq_len:
            if self.n_ctx < seq_len:
                raise RuntimeError("sequence too long")
            if n % seq_len:
                raise RuntimeError("ids not a multiple of seq_len")
        elif self.n_ctx < n:
            raise RuntimeError("sequence too long")
        period = seq_len or n
        pos = self.wpe([k % period for k in range(n)])
        x = ops.add(self.wte(ids), pos)
        if hasattr(self, "depth"):
            for block in self._blocks:
                block.seq_len, block.recompute = seq_len, self.checkpoint_blocks
            x = self.depth(x)
        else:
            recompute = self.checkpoint_blocks and _corvane.grad_enabled()
            for block in self.h:
                x = ops.checkpoint(_recomputed(block, seq_len), x) if recompute else block(x, seq_len)
        x = self.ln_f(x)
        return ops.matmul(x, ops.transpose(self.wte.weight))


def _recomputed(block: Any, seq_len: int) -> Any:
    """block(x, seq_len) as a function of x alone, for ops.checkpoint."""
    return lambda v: block(v, seq_len)
