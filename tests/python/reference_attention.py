"""Float64 references for the attention tests: which keys each query sees, and attention under such a mask."""
import numpy as np
import torch


def visible(rows, seq_len=0, causal=True, window=0, n_global=0):
    """Boolean [rows, rows]: which keys each query sees. Sequences are blocks of seq_len rows (one
    sequence when 0); a window (when given) keeps the last `window` positions up to the query plus the
    first n_global of the sequence."""
    T = seq_len or rows
    out = np.zeros((rows, rows), bool)
    for i in range(rows):
        h, p = T * (i // T), i % T
        if window:
            w0 = max(h, i - window + 1)
            g = min(h + min(p + 1, n_global), w0)
            out[i, h:g] = True
            out[i, w0:i + 1] = True
        else:
            out[i, h:(i + 1 if causal else h + T)] = True
    return out


def torch_attention(q, k, v, scale, mask):
    """softmax(q k^T * scale) v over the keys the boolean mask shows."""
    s = (q @ k.T) * scale
    s = s.masked_fill(~torch.from_numpy(mask), float("-inf"))
    return torch.softmax(s, dim=1) @ v


def torch_heads(qkv, n_heads, per_head):
    """per_head(q, k, v) on each head's columns of the packed [rows, 3d] qkv, the heads side by side."""
    d = qkv.shape[1] // 3
    hd = d // n_heads
    return torch.cat([per_head(qkv[:, h * hd:(h + 1) * hd], qkv[:, d + h * hd:d + (h + 1) * hd],
                               qkv[:, 2 * d + h * hd:2 * d + (h + 1) * hd]) for h in range(n_heads)], dim=1)
