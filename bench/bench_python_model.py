"""A GPT written in Python (corvane.models.GPT) against the native nn.GPT2: training tokens per second.

Both are the bench GPT (vocab 256, n_ctx 256, d 384, 6 layers, 6 heads), 8 sequences of 256 tokens,
zero_grad + forward + cross_entropy + backward + AdamW step, from the same weights. The two models run
in one process, step by step in turn, so drifts in the machine's speed hit both alike; the figure is
the ratio of the medians (Python model / native model; 1.0 means no cost for writing it in Python).

    PYTHONPATH=build/<dir>:python python bench/bench_python_model.py [--rounds 5] [--steps 3]
"""
import argparse
import statistics
import time

import _corvane as cv
from _corvane import nn, ops
from bench_train import BENCH, batch_ids
from corvane.models import GPT

SEQ = BENCH["seq"]


def make_step(model, ids, targets):
    opt = nn.AdamW(model.parameters(), lr=1e-4)

    def step():
        opt.zero_grad()
        cv.backward(ops.cross_entropy(model(ids, SEQ), targets), retain_graph=False)
        opt.step()

    return step


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--steps", type=int, default=3, help="steps per side per round")
    args = ap.parse_args()

    config = nn.GPT2Config()
    for key in ("vocab", "n_ctx", "d", "n_layers", "n_heads"):
        setattr(config, key, BENCH[key])
    native = nn.GPT2(config, seed=0)
    python = GPT(config, seed=1)
    python.load_state_dict(native.state_dict())
    ids, targets = batch_ids(BENCH)
    steps = {"native": make_step(native, ids, targets), "python": make_step(python, ids, targets)}
    times = {name: [] for name in steps}
    for step in steps.values():
        step()  # warm-up: first-touch allocations, optimizer state
    for _ in range(args.rounds):
        for _ in range(args.steps):
            for name, step in steps.items():
                t0 = time.perf_counter()
                step()
                times[name].append(time.perf_counter() - t0)
    tokens = BENCH["batch"] * SEQ
    rate = {name: tokens / statistics.median(t) for name, t in times.items()}
    print(f"native nn.GPT2:          {rate['native']:8.0f} tokens/s")
    print(f"Python corvane.models.GPT: {rate['python']:6.0f} tokens/s")
    print(f"ratio Python / native:   {rate['python'] / rate['native']:8.3f}  (median of {len(times['native'])} steps each)")


if __name__ == "__main__":
    main()
