"""Per-operation forward and backward time of corvane against PyTorch (float32, CPU) at GPT-2 shapes:
8 sequences of 256 tokens, d = 768, 6 heads of 64, vocabulary 50257.

Both libraries run the same computation in the same process run, case by case, so background load
hits them alike. "fwd" is the operation alone; "fwd+bwd" is backward(mean(op(...))) including the
forward pass, the same on both sides. Attention is not bound to Python: its row comes from the C++
driver bench_attention (build with -DCORVANE_BUILD_BENCH=ON), run next to PyTorch's
scaled_dot_product_attention on the same shapes.

    PYTHONPATH=build/bench python bench/bench_ops.py --build build/bench [--reps 5]
"""

import argparse
import os
import pathlib
import subprocess
import time

import numpy as np
import torch
import torch.nn.functional as F

import _corvane as cv
from _corvane import ops

B, T, H, HD, D, VOCAB = 8, 256, 6, 64, 768, 50257
ROWS = B * T


def median_ms(fn, reps):
    fn()  # warm-up
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1e3)
    return float(np.median(times))


def cases(rng):
    """(label, shape text, input arrays, corvane op, torch op)."""
    x = rng.standard_normal((ROWS, D)).astype(np.float32)
    gain = (1 + 0.1 * rng.standard_normal((1, D))).astype(np.float32)
    bias = (0.1 * rng.standard_normal((1, D))).astype(np.float32)
    hidden = rng.standard_normal((ROWS, 4 * D)).astype(np.float32)
    scores = rng.standard_normal((B * H * T, T)).astype(np.float32)
    logits = rng.standard_normal((ROWS, VOCAB)).astype(np.float32)
    targets = rng.integers(0, VOCAB, ROWS)
    table = (0.02 * rng.standard_normal((VOCAB, D))).astype(np.float32)
    ids = rng.integers(0, VOCAB, ROWS)
    ids_list, targets_list = ids.tolist(), targets.tolist()
    ids_t, targets_t = torch.from_numpy(ids), torch.from_numpy(targets)
    return [
        ("layernorm", f"[{ROWS}, {D}]", [x, gain, bias], lambda a, g, b: ops.layernorm(a, g, b),
         lambda a, g, b: F.layer_norm(a, (D,), g[0], b[0], 1e-5)),
        ("gelu", f"[{ROWS}, {4 * D}]", [hidden], ops.gelu, lambda a: F.gelu(a, approximate="tanh")),
        ("softmax", f"[{B * H * T}, {T}]", [scores], ops.softmax, lambda a: torch.softmax(a, dim=-1)),
        ("cross_entropy", f"[{ROWS}, {VOCAB}]", [logits], lambda z: ops.cross_entropy(z, targets_list),
         lambda z: F.cross_entropy(z, targets_t)),
        ("embedding", f"[{VOCAB}, {D}] x {ROWS} ids", [table], lambda t: ops.embedding(t, ids_list),
         lambda t: F.embedding(ids_t, t)),
    ]


def time_corvane(arrays, op, reps):
    plain = [cv.tensor(a) for a in arrays]  # no input requires grad: nothing is recorded, as under no_grad
    fwd = median_ms(lambda: op(*plain), reps)
    leaves = [cv.tensor(a, requires_grad=True) for a in arrays]
    both = median_ms(lambda: cv.backward(ops.mean(op(*leaves))), reps)
    return fwd, both


def time_torch(arrays, op, reps):
    leaves = [torch.from_numpy(a).requires_grad_() for a in arrays]
    with torch.no_grad():
        fwd = median_ms(lambda: op(*leaves), reps)
    both = median_ms(lambda: op(*leaves).mean().backward(), reps)
    return fwd, both


def torch_attention(reps):
    q, k, v = (torch.randn(B, H, T, HD, requires_grad=True) for _ in range(3))
    upstream = torch.randn(B, H, T, HD)
    with torch.no_grad():
        fwd = median_ms(lambda: F.scaled_dot_product_attention(q, k, v, is_causal=True), reps)
    out = [None]

    def forward():
        out[0] = F.scaled_dot_product_attention(q, k, v, is_causal=True)

    def backward():
        out[0].backward(upstream)

    # Backward alone, as the C++ driver measures it: a fresh forward before each timed backward.
    times = []
    for r in range(reps + 1):
        forward()
        t0 = time.perf_counter()
        backward()
        if r:
            times.append((time.perf_counter() - t0) * 1e3)
    return fwd, float(np.median(times))


def row(label, shape, ours, theirs, what):
    print(f"{label:<16} {shape:<26} {what:<8} {ours:10.2f} {theirs:10.2f} {ours / theirs:8.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench", help="build directory holding bench_attention")
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()

    print(f"torch threads {torch.get_num_threads()}, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    print(f"{'op':<16} {'shape':<26} {'pass':<8} {'corvane ms':>10} {'torch ms':>10} {'ratio':>8}")
    rng = np.random.default_rng(0)
    for label, shape, arrays, cv_op, torch_op in cases(rng):
        ours = time_corvane(arrays, cv_op, args.reps)
        theirs = time_torch(arrays, torch_op, args.reps)
        row(label, shape, ours[0], theirs[0], "fwd")
        row(label, shape, ours[1], theirs[1], "fwd+bwd")

    driver = pathlib.Path(args.build) / "bench_attention"
    if not driver.exists():
        print(f"attention: {driver} not found (configure with -DCORVANE_BUILD_BENCH=ON)")
        return
    line = subprocess.run([str(driver), str(args.reps)], check=True, capture_output=True, text=True).stdout
    _, b, t, h, hd, fwd_ms, bwd_ms = line.split()
    assert (int(b), int(t), int(h), int(hd)) == (B, T, H, HD)
    theirs = torch_attention(args.reps)
    shape = f"{B}x{T} tok, {H}x{HD} heads"
    row("attention", shape, float(fwd_ms), theirs[0], "fwd")
    row("attention", shape, float(bwd_ms), theirs[1], "bwd")


if __name__ == "__main__":
    main()
