"""Comparing training variants on the same data, seed, batches and budget:

    python -m corvane.compare                      # the default grid, 300 steps each
    python -m corvane.compare --minutes 2 --variants softmax,window,linear

Each variant trains in its own process (so its peak memory is its own) from the same seed, on the same
batches (drawn as corvane.train draws them), under the same CosineWarmupLR horizon of --steps steps; with
--minutes a variant also stops once its training time runs out. Validation loss is measured every
--eval-every steps and at the end. Writes compare.md (one row per variant: parameters, final and best
validation loss, tokens per second, peak memory, wall time) and compare.png (validation loss against
step and against seconds) into --out, and prints the table.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

from . import checkpoint, data, variants
from .errors import InputError, run_cli

PROG = "corvane.compare"
GRID = {
    "softmax": {},
    "softmax+muon": {"optimizer": "muon"},
    "window": {"attention": "window", "window": 32},
    "linear": {"attention": "linear"},
    "depth": {"depth_attention": True},
}
SETTINGS = {"steps": 300, "minutes": None, "d": 192, "n_layers": 6, "n_heads": 6, "seq_len": 128, "batch_size": 8,
            "lr": 1e-3, "min_lr": 1e-4, "warmup": 30, "weight_decay": 0.01, "clip": 1.0, "seed": 0,
            "val_fraction": 0.1, "eval_batches": 4, "eval_every": 50}
COLUMNS = ("variant", "parameters", "final val loss", "best val loss", "tokens/s", "peak memory (MB)",
           "wall time (s)")


def parse_args(argv):
    p = argparse.ArgumentParser(prog="python -m corvane.compare", description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--variants", default=",".join(GRID),
                   help=f"comma-separated names from {', '.join(GRID)} (default: all)")
    p.add_argument("--data", help="text file (default: the training command's standard-library corpus)")
    p.add_argument("--out", default="compare", help="directory for compare.md and compare.png (default: %(default)s)")
    p.add_argument("--worker", help=argparse.SUPPRESS)
    for name, default in SETTINGS.items():
        kind = float if isinstance(default, float) or name == "minutes" else int
        p.add_argument("--" + name.replace("_", "-"), dest=name, type=kind, default=default,
                       help=f"(default: {default})")
    return p.parse_args(argv)


def check(args):
    names = [n for n in args.variants.split(",") if n]
    unknown = [n for n in names if n not in GRID]
    if unknown or not names:
        raise InputError(f"unknown variant {unknown[0]!r} (choose from {', '.join(GRID)})" if unknown
                         else "--variants names no variant")
    for name in ("steps", "d", "n_layers", "n_heads", "seq_len", "batch_size", "eval_batches", "eval_every"):
        if getattr(args, name) < 1:
            raise InputError(f"--{name.replace('_', '-')} must be a positive integer, got {getattr(args, name)}")
    if args.minutes is not None and not args.minutes > 0:
        raise InputError(f"--minutes must be > 0, got {args.minutes}")
    if args.d % args.n_heads:
        raise InputError(f"--d {args.d} is not divisible by --n-heads {args.n_heads}")
    return names


def peak_rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def train_variant(name, settings, data_path):
    """Trains one variant; prints "step N" as it goes and a last line "result {json}"."""
    import _corvane

    s = settings
    corpus = data.load_corpus(data_path)
    T, B = s["seq_len"], s["batch_size"]
    train_data, val_data = data.split(corpus.data, s["val_fraction"], T)
    val_sets = data.val_batches(val_data, s["eval_batches"], B, T)
    config = checkpoint.model_config({"vocab": checkpoint.BYTE_VOCAB, "n_ctx": T, "d": s["d"],
                                      "n_layers": s["n_layers"], "n_heads": s["n_heads"]})
    variant = variants.check(GRID[name])
    model = variants.build_model(config, s["seed"], variant)
    params = model.parameters()
    opt = variants.build_optimizer(model, variant, s["lr"], s["weight_decay"])
    schedule = variants.build_schedule(opt, s["warmup"], s["steps"], s["min_lr"])

    def validate():
        with _corvane.no_grad():
            return float(np.mean([_corvane.ops.cross_entropy(model(ids, T), targets).data[0, 0]
                                  for ids, targets in val_sets]))

    budget = math.inf if s["minutes"] is None else 60 * s["minutes"]
    curve, train_seconds, step, start = [], 0.0, 0, time.perf_counter()
    while step < s["steps"] and train_seconds < budget:
        ids, targets = data.train_batch(train_data, step + 1, s["seed"], B, T)
        t0 = time.perf_counter()
        opt.zero_grad()
        loss = _corvane.ops.cross_entropy(model(ids, T), targets)
        _corvane.backward(loss, retain_graph=False)
        _corvane.ops.clip_grad_norm(params, s["clip"] or math.inf)
        schedule.step()
        opt.step()
        del loss
        train_seconds += time.perf_counter() - t0
        step += 1
        if step % s["eval_every"] == 0:
            curve.append([step, train_seconds, validate()])
        print(f"step {step}", flush=True)
    if not curve or curve[-1][0] != step:
        curve.append([step, train_seconds, validate()])
    result = {"variant": name, "description": variants.describe(variant),
              "parameters": sum(int(np.prod(p.shape)) for p in params), "steps": step, "curve": curve,
              "tokens_per_s": step * B * T / train_seconds if train_seconds else float("nan"),
              "peak_mb": peak_rss_mb(), "wall_s": time.perf_counter() - start}
    print("result " + json.dumps(result), flush=True)


def run_worker(name, args, bar):
    settings = {k: getattr(args, k) for k in SETTINGS}
    cmd = [sys.executable, "-m", "corvane.compare", "--worker", json.dumps({"name": name, "settings": settings,
                                                                             "data": args.data})]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    result = None
    for line in proc.stdout:
        if line.startswith("step ") and bar is not None:
            bar.update(1)
        elif line.startswith("result "):
            result = json.loads(line[len("result "):])
    stderr = proc.stderr.read()
    if proc.wait() != 0 or result is None:
        last = stderr.strip().splitlines()[-1] if stderr.strip() else f"exit status {proc.returncode}"
        raise InputError(f"variant {name} failed: {last}")
    return result


def table(results):
    rows = [COLUMNS, tuple("---" for _ in COLUMNS)]
    for r in results:
        vals = [v for _, _, v in r["curve"]]
        rows.append((f"{r['variant']} ({r['description']})", f"{r['parameters']:,}", f"{vals[-1]:.4f}",
                     f"{min(vals):.4f}", f"{r['tokens_per_s']:.0f}", f"{r['peak_mb']:.0f}", f"{r['wall_s']:.1f}"))
    return "\n".join("| " + " | ".join(row) + " |" for row in rows)


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (by_step, by_time) = plt.subplots(1, 2, figsize=(11, 4), dpi=100, sharey=True)
    for r in results:
        steps, seconds, vals = zip(*r["curve"])
        by_step.plot(steps, vals, "o-", ms=3, label=r["variant"])
        by_time.plot(seconds, vals, "o-", ms=3, label=r["variant"])
    by_step.set_xlabel("step")
    by_time.set_xlabel("training seconds")
    by_step.set_ylabel("validation loss (nats per byte)")
    for ax in (by_step, by_time):
        ax.grid(alpha=0.3)
    by_step.legend()
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def progress_bar(total):
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, desc="compare", unit="step", dynamic_ncols=True, file=sys.stderr)


def main(argv=None):
    args = parse_args(argv)
    if args.worker is not None:
        job = json.loads(args.worker)
        train_variant(job["name"], job["settings"], job["data"])
        return 0
    names = check(args)
    data.load_corpus(args.data)  # a bad corpus is one error line before any variant starts
    out = os.path.abspath(args.out)
    if os.path.exists(out) and not os.path.isdir(out):
        raise InputError(f"--out {out} exists and is not a directory")
    budget = f"{args.steps} steps" + (f" or {args.minutes:g} minutes" if args.minutes else "")
    print(f"{PROG}: {len(names)} variants ({', '.join(names)}), {budget} each, d={args.d} layers={args.n_layers} "
          f"heads={args.n_heads}, {args.batch_size} x {args.seq_len} bytes per step", flush=True)
    bar = progress_bar(len(names) * args.steps)
    results = []
    try:
        for name in names:
            if bar is not None:
                bar.set_postfix(variant=name)
            results.append(run_worker(name, args, bar))
    finally:
        if bar is not None:
            bar.close()
    os.makedirs(out, exist_ok=True)
    text = table(results)
    with open(os.path.join(out, "compare.md"), "w") as f:
        f.write(f"# corvane.compare\n\n{budget} per variant, seed {args.seed}, d={args.d} layers={args.n_layers} "
                f"heads={args.n_heads}, {args.batch_size} x {args.seq_len} bytes per step.\n\n{text}\n")
    plot(results, os.path.join(out, "compare.png"))
    print(text)
    print(f"written: {os.path.join(out, 'compare.md')}, {os.path.join(out, 'compare.png')}")
    return 0


if __name__ == "__main__":
    sys.exit(run_cli(main, PROG))
