"""Compare training variants (attention, optimizer, depth mixing) of a byte-level GPT on the same data, seed,
batches and budget; or, with --contexts, measure the attention mechanisms' speed and memory across context
lengths.

examples:
    python -m corvane.compare                      # the default grid, 300 steps each
    python -m corvane.compare --minutes 2 --variants softmax,window,linear
    python -m corvane.compare --contexts 256,1024,4096   # the context-length study
    python -m corvane.compare --variants softmax --precisions float32,bfloat16   # both product precisions

Each variant trains in its own process (so its peak memory is its own) from the same seed, on the same
batches (drawn as corvane.train draws them), with corvane.train's training step under the same
CosineWarmupLR horizon of --steps steps; with --minutes a variant also stops once its training time runs
out. Validation loss is measured every --eval-every steps and at the end. Writes compare.md (one row per
variant: parameters, final and best validation loss, tokens per second, peak memory, wall time) and
compare.png (validation loss against step and against seconds) into --out, and prints the table.

With --contexts, each attention mechanism among --variants (softmax, window and linear by default) runs at
each context length in a process of its own, at --tokens-per-step tokens per step (the batch shrinks as the
context grows): training-step tokens/s and peak memory, and no-grad forward tokens/s, each the best of
--repeats timed steps after one untimed one. Writes contexts.md and contexts.png (context on a log axis).
"""
from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np

import _corvane

from . import data, files, flags, loop, variants
from .errors import InputError, run_cli
from .settings import ModelSettings, TrainSettings

PROG = "corvane.compare"
GRID: dict[str, dict[str, Any]] = {
    "softmax": {},
    "softmax+muon": {"optimizer": "muon"},
    "window": {"attention": "window", "window": 32},
    "linear": {"attention": "linear"},
    "depth": {"depth_attention": True},
}
STUDY = ("softmax", "window", "linear")  # the attention mechanisms of the context-length study
# What each mechanism's kernel costs beyond its idea, stated beside its figures.
STUDY_NOTES = {
    "softmax": "T x T scores per head, one scratch per thread (probabilities recomputed in the backward pass)",
    "window": "computes the causal T x T scores and masks them to the window: quadratic time and a T x T "
              "scratch per thread, where the window needs T x window",
    "linear": "",
}
MODEL_DEFAULTS = ModelSettings(d=192, n_heads=6)
TRAIN_DEFAULTS = TrainSettings(steps=300)
RUN_DEFAULTS: dict[str, Any] = {"eval_every": 50}
COLUMNS = ("variant", "parameters", "final val loss", "best val loss", "tokens/s", "peak memory (MB)",
           "wall time (s)")
STUDY_COLUMNS = ("attention", "context", "batch", "train tokens/s", "train peak memory (MB)",
                 "forward tokens/s", "note")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = flags.parser(PROG, __doc__.split("\nEach variant")[0])
    p.add_argument("--variants", help=f"comma-separated names from {', '.join(GRID)} (default: all; with "
                                      f"--contexts: {','.join(STUDY)})")
    p.add_argument("--data", help="text file (default: the training command's standard-library corpus)")
    p.add_argument("--out", default="compare", help="directory for the tables and plots (default: %(default)s)")
    p.add_argument("--minutes", type=float, metavar="X", help="training-time budget per variant (default: none)")
    p.add_argument("--precisions", default="float32", metavar="P,P,...",
                   help="comma-separated product precisions, each variant run in each: float32, bfloat16 "
                        "(default: %(default)s)")
    p.add_argument("--worker", help=argparse.SUPPRESS)
    flags.add(p.add_argument_group("model"), ("d", "n_layers", "n_heads"), MODEL_DEFAULTS.to_dict())
    flags.add(p.add_argument_group("training"), (*flags.TRAINING, "eval_every"),
              {**TRAIN_DEFAULTS.to_dict(), **RUN_DEFAULTS})
    study = p.add_argument_group("context-length study")
    study.add_argument("--contexts", metavar="N,N,...",
                       help="comma-separated context lengths: measure speed and memory instead of training")
    study.add_argument("--tokens-per-step", type=int, default=4096, metavar="N",
                       help="tokens per step at every context (default: %(default)s)")
    study.add_argument("--repeats", type=int, default=3, metavar="N",
                       help="timed steps per measurement, the best kept (default: %(default)s)")
    return p.parse_args(argv)


def settings(args: argparse.Namespace, seq_len: int | None = None) -> tuple[ModelSettings, TrainSettings]:
    train = TrainSettings(**{k: getattr(args, k) for k in flags.TRAINING})
    if seq_len is not None:
        train = dataclasses.replace(train, seq_len=seq_len, batch_size=max(1, args.tokens_per_step // seq_len))
    model = dataclasses.replace(MODEL_DEFAULTS, n_ctx=train.seq_len,
                                **flags.given(args, ("d", "n_layers", "n_heads")))
    model.check(flags.flag)
    return model, train.check(model, flags.flag)


def contexts_of(args: argparse.Namespace) -> list[int]:
    try:
        contexts = [int(c) for c in args.contexts.split(",") if c]
    except ValueError:
        contexts = []
    if not contexts or min(contexts) < 1:
        raise InputError(f"--contexts must list positive integers, got {args.contexts!r}")
    return contexts


PRECISIONS = ("float32", "bfloat16")


def precisions_of(args: argparse.Namespace) -> list[str]:
    """The product precisions of --precisions; InputError for an unknown one."""
    chosen = [p for p in args.precisions.split(",") if p]
    unknown = [p for p in chosen if p not in PRECISIONS]
    if unknown or not chosen:
        raise InputError(f"unknown precision {unknown[0]!r} (choose from {', '.join(PRECISIONS)})" if unknown
                         else "--precisions names no precision")
    return chosen


def runs_of(args: argparse.Namespace, names: list[str]) -> list[tuple[str, str]]:
    """(variant, precision) pairs, variants outer."""
    return [(name, p) for name in names for p in precisions_of(args)]


def labelled(name: str, precision: str) -> str:
    """A variant's label: its name, and its product precision when that is not float32."""
    return name if precision == "float32" else f"{name} [{precision}]"


def precision_notes(args: argparse.Namespace) -> str:
    return ", ".join(flags.precision_note(p) for p in precisions_of(args))


def check(args: argparse.Namespace) -> list[str]:
    """The variants to run; InputError for flags no run could use."""
    grid = STUDY if args.contexts is not None else tuple(GRID)
    names = [n for n in (args.variants or ",".join(grid)).split(",") if n]
    unknown = [n for n in names if n not in grid]
    if unknown or not names:
        raise InputError(f"unknown variant {unknown[0]!r} (choose from {', '.join(grid)})" if unknown
                         else "--variants names no variant")
    precisions_of(args)
    for name in ("eval_every", "tokens_per_step", "repeats"):
        if getattr(args, name) < 1:
            raise InputError(f"{flags.flag(name)} must be a positive integer, got {getattr(args, name)}")
    if args.minutes is not None and not args.minutes > 0:
        raise InputError(f"--minutes must be > 0, got {args.minutes}")
    if args.contexts is None:
        settings(args)
    for n in contexts_of(args) if args.contexts is not None else []:
        settings(args, n)
    return names


def peak_rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def _run_parts(name: str, model_settings: ModelSettings, train: TrainSettings) -> tuple[Any, loop.TrainingStep]:
    variant = variants.Variant.from_dict(GRID[name])
    model = variants.build_model(model_settings.config(), train.seed, variant)
    opt = variants.build_optimizer(model, variant, train.lr, train.weight_decay)
    schedule = variants.build_schedule(opt, train.warmup, train.steps, train.min_lr)
    return model, loop.TrainingStep(model, opt, schedule, train.seq_len, train.clip)


def train_variant(name: str, job: dict[str, Any]) -> None:
    """Trains one variant; prints "step N" as it goes and a last line "result {json}"."""
    m, s = ModelSettings.from_dict(job["model"]), TrainSettings.from_dict(job["train"])
    corpus = data.load_corpus(job["data"])
    _corvane.set_matmul_precision(job["precision"])
    T, B = s.seq_len, s.batch_size
    train_data, val_data = data.split(corpus.data, s.val_fraction, T)
    val_sets = data.val_batches(val_data, s.eval_batches, B, T)
    model, step_once = _run_parts(name, m, s)

    def validate() -> float:
        loss = loop.evaluate(model, val_sets, T)
        assert loss is not None  # evaluate stops early only when asked to
        return loss

    budget = math.inf if job["minutes"] is None else 60 * job["minutes"]
    curve: list[list[float]] = []
    timer, step, start = loop.Timer(), 0, time.perf_counter()
    while step < s.steps and timer.seconds < budget:
        ids, targets = data.train_batch(train_data, step + 1, s.seed, B, T)
        with timer:
            step_once(ids, targets)
        step += 1
        if step % job["eval_every"] == 0:
            curve.append([step, timer.seconds, validate()])
        print(f"step {step}", flush=True)
    if not curve or curve[-1][0] != step:
        curve.append([step, timer.seconds, validate()])
    result = {"variant": labelled(name, job["precision"]), "description": variants.describe(GRID[name]),
              "parameters": sum(int(np.prod(p.shape)) for p in step_once.params), "steps": step, "curve": curve,
              "tokens_per_s": step * B * T / timer.seconds if timer.seconds else float("nan"),
              "peak_mb": peak_rss_mb(), "wall_s": time.perf_counter() - start}
    print("result " + json.dumps(result), flush=True)


def measure_context(name: str, job: dict[str, Any]) -> None:
    """One mechanism at one context: the best of `repeats` training steps (tokens/s, then the process's
    peak memory) and of as many no-grad forwards; prints "step N" per step and "result {json}"."""
    m, s = ModelSettings.from_dict(job["model"]), TrainSettings.from_dict(job["train"])
    _corvane.set_matmul_precision(job["precision"])
    T, B = s.seq_len, s.batch_size
    corpus = data.load_corpus(job["data"])
    train_data, _ = data.split(corpus.data, s.val_fraction, T)
    model, step_once = _run_parts(name, m, s)
    baseline = peak_rss_mb()
    train_s, forward_s = [], []
    for i in range(job["repeats"] + 1):  # the first step of each kind is untimed: allocation, caches
        ids, targets = data.train_batch(train_data, i + 1, s.seed, B, T)
        with loop.Timer() as timer:
            step_once(ids, targets)
        train_s.append(timer.last)
        print("step", flush=True)
    peak = peak_rss_mb()
    for i in range(job["repeats"] + 1):
        ids, _ = data.train_batch(train_data, i + 1, s.seed, B, T)
        with loop.Timer() as timer, _corvane.no_grad():
            model(ids, T)
        forward_s.append(timer.last)
    result = {"variant": labelled(name, job["precision"]), "context": T, "batch": B, "train_tokens_per_s": B * T / min(train_s[1:]),
              "peak_mb": peak, "baseline_mb": baseline, "forward_tokens_per_s": B * T / min(forward_s[1:])}
    print("result " + json.dumps(result), flush=True)


def run_worker(name: str, args: argparse.Namespace, progress: loop.Progress | None,
               seq_len: int | None = None, precision: str = "float32") -> dict[str, Any]:
    """Runs one variant (or, given seq_len, one measurement of the study) in a process of its own."""
    model, train = settings(args, seq_len)
    job = {"name": name, "model": model.to_dict(), "train": train.to_dict(), "data": args.data,
           "minutes": args.minutes, "eval_every": args.eval_every, "repeats": args.repeats,
           "study": seq_len is not None, "precision": precision}
    proc = subprocess.Popen([sys.executable, "-m", "corvane.compare", "--worker", json.dumps(job)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    result: dict[str, Any] | None = None
    assert proc.stdout is not None and proc.stderr is not None
    for line in proc.stdout:
        if line.startswith("step") and progress is not None:
            progress.step()
        elif line.startswith("result "):
            result = json.loads(line[len("result "):])
    stderr = proc.stderr.read()
    if proc.wait() != 0 or result is None:
        last = stderr.strip().splitlines()[-1] if stderr.strip() else f"exit status {proc.returncode}"
        raise InputError(f"variant {labelled(name, precision)} failed: {last}")
    return result


def table(rows: list[tuple[str, ...]], columns: tuple[str, ...]) -> str:
    lines = [columns, tuple("---" for _ in columns), *rows]
    return "\n".join("| " + " | ".join(row) + " |" for row in lines)


def variant_rows(results: list[dict[str, Any]]) -> list[tuple[str, ...]]:
    rows: list[tuple[str, ...]] = []
    for r in results:
        vals = [v for _, _, v in r["curve"]]
        rows.append((f"{r['variant']} ({r['description']})", f"{r['parameters']:,}", f"{vals[-1]:.4f}",
                     f"{min(vals):.4f}", f"{r['tokens_per_s']:.0f}", f"{r['peak_mb']:.0f}", f"{r['wall_s']:.1f}"))
    return rows


def _pyplot() -> Any:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def plot(results: list[dict[str, Any]], path: str) -> None:
    plt = _pyplot()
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


def study_rows(results: list[dict[str, Any]]) -> list[tuple[str, ...]]:
    rows: list[tuple[str, ...]] = []
    for r in results:
        if "error" in r:
            rows.append((r["variant"], str(r["context"]), str(r["batch"]), "-", "-", "-", r["error"]))
            continue
        rows.append((r["variant"], str(r["context"]), str(r["batch"]), f"{r['train_tokens_per_s']:.0f}",
                     f"{r['peak_mb']:.0f}", f"{r['forward_tokens_per_s']:.0f}", STUDY_NOTES.get(r["variant"], "")))
    return rows


def plot_study(results: list[dict[str, Any]], path: str) -> None:
    plt = _pyplot()
    fig, axes = plt.subplots(1, 3, figsize=(14, 4), dpi=100)
    measured = [r for r in results if "error" not in r]
    for name in dict.fromkeys(r["variant"] for r in measured):
        rs = sorted((r for r in measured if r["variant"] == name), key=lambda r: r["context"])
        ctx = [r["context"] for r in rs]
        for ax, key in zip(axes, ("train_tokens_per_s", "peak_mb", "forward_tokens_per_s")):
            ax.plot(ctx, [r[key] for r in rs], "o-", ms=4, label=name)
    for ax, label in zip(axes, ("training-step tokens/s", "training peak memory (MB)", "no-grad forward tokens/s")):
        ax.set_xscale("log", base=2)
        ax.set_xlabel("context (tokens)")
        ax.set_ylabel(label)
        ax.grid(alpha=0.3)
    axes[0].legend()
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def run_study(args: argparse.Namespace, names: list[str], out: str) -> None:
    contexts = contexts_of(args)
    model, _ = settings(args, contexts[0])
    runs = runs_of(args, names)
    print(f"{PROG}: {', '.join(labelled(*r) for r in runs)} at contexts {', '.join(map(str, contexts))}, "
          f"{args.tokens_per_step} tokens per step, d={model.d} layers={model.n_layers} heads={model.n_heads}; "
          f"best of {args.repeats}; {precision_notes(args)}", flush=True)
    progress = loop.Progress("contexts", len(runs) * len(contexts) * (args.repeats + 1))
    results = []
    try:
        for n in contexts:
            for name, precision in runs:  # alternating the mechanisms at each context spreads the machine's drift
                progress.label(variant=labelled(name, precision), context=str(n))
                try:
                    results.append(run_worker(name, args, progress, n, precision))
                except InputError as e:  # recorded in the table: the study goes on
                    results.append({"variant": labelled(name, precision), "context": n,
                                    "batch": max(1, args.tokens_per_step // n), "error": str(e).replace("|", "/")})
    finally:
        progress.close()
    write_report(out, "contexts", "corvane.compare --contexts",
                 f"{args.tokens_per_step} tokens per step, d={model.d} layers={model.n_layers} heads={model.n_heads}, "
                 f"seed {args.seed}; tokens/s: the best of {args.repeats} steps after an untimed one; peak memory: "
                 f"the process's resident high-water mark after the training steps.",
                 table(study_rows(results), STUDY_COLUMNS), lambda path: plot_study(results, path))


def write_report(out: str, stem: str, title: str, intro: str, text: str, draw: Callable[[str], None]) -> None:
    """out/<stem>.md (title, intro and the table) and out/<stem>.png, drawn by draw(path); the table printed."""
    os.makedirs(out, exist_ok=True)
    report, figure = os.path.join(out, f"{stem}.md"), os.path.join(out, f"{stem}.png")
    with open(report, "w") as f:
        f.write(f"# {title}\n\n{intro}\n\n{text}\n")
    draw(figure)
    print(text)
    print(f"written: {report}, {figure}")


def run_grid(args: argparse.Namespace, names: list[str], out: str) -> None:
    model, train = settings(args)
    budget = f"{train.steps} steps" + (f" or {args.minutes:g} minutes" if args.minutes else "")
    runs = runs_of(args, names)
    print(f"{PROG}: {len(runs)} variants ({', '.join(labelled(*r) for r in runs)}), {budget} each, d={model.d} "
          f"layers={model.n_layers} heads={model.n_heads}, {train.batch_size} x {train.seq_len} bytes per step; "
          f"{precision_notes(args)}", flush=True)
    progress = loop.Progress("compare", len(runs) * train.steps)
    results = []
    try:
        for name, precision in runs:
            progress.label(variant=labelled(name, precision))
            results.append(run_worker(name, args, progress, precision=precision))
    finally:
        progress.close()
    write_report(out, "compare", "corvane.compare",
                 f"{budget} per variant, seed {train.seed}, d={model.d} layers={model.n_layers} heads={model.n_heads}, "
                 f"{train.batch_size} x {train.seq_len} bytes per step.",
                 table(variant_rows(results), COLUMNS), lambda path: plot(results, path))


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    if args.worker is not None:
        job = json.loads(args.worker)
        (measure_context if job["study"] else train_variant)(job["name"], job)
        return 0
    names = check(args)
    data.load_corpus(args.data)  # a bad corpus is one error line before any variant starts
    out = os.path.abspath(args.out)
    if os.path.exists(out) and not os.path.isdir(out):
        raise InputError(f"--out {out} exists and is not a directory")
    try:  # before the grid runs: its results are written only at the end
        files.check_utf8_path(out)
        files.check_writable_directory(out)
    except ValueError as e:
        raise InputError(f"--out {e}") from None
    except OSError as e:
        raise InputError(f"cannot write to --out {out}: {e.strerror or e}") from None
    (run_grid if args.contexts is None else run_study)(args, names, out)
    return 0


if __name__ == "__main__":
    sys.exit(run_cli(main, PROG))
