"""Train a GPT on a text file, as bytes (vocabulary 256) or as byte-level BPE ids, holding out the corpus's
tail for validation; checkpoint, resume, and train data-parallel under mpirun.

examples:
    python -m corvane.train                       # default corpus: Python standard-library sources
    python -m corvane.train --data notes.txt --steps 2000 --out runs/notes
    python -m corvane.train --tokenizer bpe --vocab-size 4096 --out runs/bpe  # BPE ids instead of bytes
    python -m corvane.train --resume runs/bytegpt  # continue where a checkpoint stopped
    python -m corvane.train --attention window --window 32 --optimizer muon --out runs/window
    mpirun -n 2 python -m corvane.train --out runs/two  # data-parallel on two processes

Each step draws --batch-size windows of --seq-len tokens (bytes, or BPE ids with --tokenizer bpe; offsets
from a generator seeded by the run's seed and the step number) and takes one training step (corvane.loop:
the model, cross_entropy, backward, clip_grad_norm, the CosineWarmupLR schedule and the optimizer, by
default one Muon whose groups update the hidden matrices by Muon's rule and the rest by AdamW's). Validation loss on the held-out tail of the
corpus is reported every --eval-every steps. A checkpoint (see corvane.checkpoint) is written every
--ckpt-every steps, at the end and on Ctrl-C; a resumed run keeps the checkpoint's settings and continues
with exactly the batches, learning rates and optimizer state an uninterrupted run would have had.

Under `mpirun -n N python -m corvane.train ...` each rank computes its share of every step's batch and the
ranks average their gradients (see corvane.distributed); rank 0 alone reads and writes the checkpoint,
evaluates and prints. The losses equal a single process's up to float rounding.
"""
from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import signal
import sys
import time
from types import FrameType
from typing import Any, TypedDict

import numpy as np

import _corvane

from . import checkpoint, data, distributed, flags, generation, loop, sharded, variants
from . import tokenizer as tokenizers_
from .errors import InputError, run_cli
from .flags import flag
from .settings import BYTE_VOCAB, ModelSettings, TrainSettings

PROG = "corvane.train"

# A fresh run's settings. The default run is about three minutes on two cores. In that time width 128 with
# Muon reaches the lowest validation loss of those tried (1.50 nats per byte in 1200 steps; AdamW: 1.88 in
# 1500 steps at width 128, 2.07 in 750 at width 192): at this size more steps beat width, and Muon's steps
# are worth their cost.
MODEL_DEFAULTS = ModelSettings()  # n_ctx: equal to --seq-len unless given
TRAIN_DEFAULTS = TrainSettings()
# A fresh run's variant; a checkpoint that records none stays the plain variant (variants.Variant()).
VARIANT_DEFAULTS = variants.Variant(optimizer="muon")
RUN_DEFAULTS: dict[str, Any] = {"eval_every": 50, "ckpt_every": 100}
DEFAULT_OUT = os.path.join("runs", "bytegpt")


class History(TypedDict):
    train: list[float]  # one training loss per step taken
    val: list[list[Any]]  # [step, validation loss] pairs


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = flags.parser(PROG, __doc__.split("\nEach step")[0])
    run = p.add_argument_group("run")
    run.add_argument("--data", help="text file to train on (default: a fixed selection of this Python's "
                                    "standard-library sources)")
    run.add_argument("--out", help=f"checkpoint directory to write (default: {DEFAULT_OUT}, or the --resume "
                                   f"directory)")
    run.add_argument("--resume", metavar="DIR", help="continue training from this checkpoint")
    run.add_argument("--overwrite", action="store_true",
                     help="replace a checkpoint of another run that --out already holds (default: refuse)")
    run.add_argument("--stop-at", type=int, metavar="STEP", help="checkpoint and stop once this step is done")
    flags.add(run, ("eval_every",), RUN_DEFAULTS)
    flags.add(run, ("precision",), {"precision": flags.Described("float32, or the checkpoint's when resuming")},
              unset=True)
    run.add_argument("--ckpt-every", type=int, default=RUN_DEFAULTS["ckpt_every"],
                     help="steps between checkpoints (default: %(default)s)")
    run.add_argument("--shard-optimizer", action="store_true",
                     help="under mpirun, each rank keeps and updates the optimizer state of its share of the "
                          "parameters only: less memory per rank, same numbers (default: off)")
    flags.add(p.add_argument_group("closing sample (0 tokens: none)"), flags.SAMPLING, flags.SAMPLE_DEFAULTS)

    model_defaults = {**MODEL_DEFAULTS.to_dict(), "n_ctx": flags.Described("equal to --seq-len"),
                      "tokenizer": tokenizers_.BYTES, "vocab_size": 4096}
    flags.add(p.add_argument_group("model (kept from the checkpoint when resuming)"),
              (*flags.MODEL, "tokenizer", "vocab_size"), model_defaults, unset=True)
    flags.add(p.add_argument_group("variant (kept from the checkpoint when resuming, but --checkpoint-blocks)"),
              flags.VARIANT, VARIANT_DEFAULTS.to_dict(), unset=True)
    flags.add(p.add_argument_group("training (kept from the checkpoint when resuming)"), flags.TRAINING,
              TRAIN_DEFAULTS.to_dict(), unset=True)
    return p.parse_args(argv)


def check_run_flags(args: argparse.Namespace) -> None:
    for name in ("eval_every", "ckpt_every"):
        if getattr(args, name) < 1:
            raise InputError(f"{flag(name)} must be a positive integer, got {getattr(args, name)}")
    flags.check_sampling(args)


def fresh_settings(args: argparse.Namespace) -> tuple[ModelSettings, TrainSettings]:
    """The settings of a new run: the flags given over the defaults (vocab: bytes' until the tokenizer is known)."""
    train = dataclasses.replace(TRAIN_DEFAULTS, **flags.given(args, flags.TRAINING))
    model = dataclasses.replace(MODEL_DEFAULTS, **{"n_ctx": train.seq_len, **flags.given(args, flags.MODEL)})
    model.check(flag)
    return model, train.check(model, flag)


def resumed_settings(args: argparse.Namespace, meta: dict[str, Any],
                     directory: str) -> tuple[ModelSettings, TrainSettings]:
    """The checkpoint's settings; a flag given with a different value is an error, not an override."""
    try:
        train = TrainSettings.from_dict(meta["train"])
    except (InputError, TypeError):
        raise InputError(f"checkpoint {directory}: {checkpoint.META_FILE} 'train' does not list the training "
                         f"settings") from None
    model = checkpoint.model_settings(meta)
    try:
        train.check(model.check(flag), flag)
    except InputError as e:
        raise InputError(f"checkpoint {directory}: {e}") from None
    for name, stored in [*model.to_dict().items(), *train.to_dict().items()]:
        given = getattr(args, name, None)
        if given is not None and given != stored:
            raise InputError(f"{flag(name)} {given} differs from the checkpoint's {stored}; "
                             f"a resumed run keeps the settings it was started with")
    return model, train


def variant_of_run(args: argparse.Namespace, stored: variants.Variant | None = None) -> variants.Variant:
    """The run's variant from the flags (and the checkpoint's when resuming); InputError when invalid."""
    try:
        given = {name: getattr(args, name) for name in flags.VARIANT}
        if stored is None:
            given = {**VARIANT_DEFAULTS.to_dict(), **{k: v for k, v in given.items() if v is not None}}
        return variants.resolve(given, stored)
    except ValueError as e:
        raise InputError(str(e)) from None


def run_tokenizer(args: argparse.Namespace, corpus: data.Corpus, resume: str | None = None,
                  meta: dict[str, Any] | None = None) -> tokenizers_.Tokenizer:
    """The run's tokenizer: the checkpoint's when resuming (a differing flag is an error), else a new
    one; BPE is learned from the whole corpus."""
    if resume is not None and meta is not None:
        tok = checkpoint.load_tokenizer(resume, meta)
        if args.tokenizer is not None and args.tokenizer != tok.kind:
            raise InputError(f"--tokenizer {args.tokenizer} differs from the checkpoint's {tok.kind}")
        if args.vocab_size is not None and args.vocab_size != tok.vocab_size:
            raise InputError(f"--vocab-size {args.vocab_size} differs from the checkpoint's {tok.vocab_size}")
        return tok
    kind = args.tokenizer or tokenizers_.BYTES
    if kind == tokenizers_.BYTES and args.vocab_size is not None:
        raise InputError("--vocab-size applies to --tokenizer bpe only")
    try:
        return tokenizers_.build(kind, 4096 if args.vocab_size is None else args.vocab_size, corpus.data)
    except ValueError as e:
        raise InputError(str(e)) from None


@dataclasses.dataclass
class Run:
    """What a run trains, on what, and where it writes: from the flags, or from the checkpoint it resumes."""

    model: ModelSettings
    train: TrainSettings
    variant: variants.Variant
    corpus: data.Corpus
    out: str
    resume: str | None = None
    meta: dict[str, Any] | None = None
    precision: str = "float32"


def run_precision(args: argparse.Namespace, meta: dict[str, Any] | None, directory: str | None) -> str:
    """--precision, else the checkpoint's (a resume may change it), else float32."""
    if args.precision is not None:
        return str(args.precision)
    stored = meta.get("precision", "float32") if meta is not None else "float32"
    if stored not in ("float32", "bfloat16"):
        raise InputError(f"checkpoint {directory}: {checkpoint.META_FILE} 'precision' {stored!r} is not "
                         f"float32 or bfloat16")
    return str(stored)


def plan_run(args: argparse.Namespace) -> Run:
    if args.resume is None:
        model, train = fresh_settings(args)
        return Run(model, train, variant_of_run(args), data.load_corpus(args.data),
                   os.path.abspath(args.out or DEFAULT_OUT), precision=run_precision(args, None, None))
    resume = os.path.abspath(args.resume)
    # Rank 0 alone reads the checkpoint directory: other machines need not see it.
    meta = distributed.broadcast_object(checkpoint.load_meta(resume) if distributed.is_root() else None)
    model, train = resumed_settings(args, meta, resume)
    variant = variant_of_run(args, checkpoint.variant_of(meta))
    source = meta["data"].get("source") if isinstance(meta["data"], dict) else None
    if not isinstance(source, str):
        raise InputError(f"checkpoint {resume}: {checkpoint.META_FILE} does not name its corpus")
    if args.data is not None and os.path.abspath(args.data) != source:
        raise InputError(f"--data {args.data} differs from the checkpoint's corpus {source}")
    corpus = data.load_corpus(source)
    if corpus.sha256 != meta["data"].get("sha256"):
        raise InputError(f"corpus {source} has changed since checkpoint {resume} was written")
    return Run(model, train, variant, corpus, os.path.abspath(args.out or resume), resume, meta,
               run_precision(args, meta, resume))


def valid_history(history: Any, step: int) -> bool:
    """One training loss per step taken, validation losses as [step, loss] pairs."""
    def number(x: Any) -> bool:
        return isinstance(x, (int, float)) and not isinstance(x, bool)

    return (isinstance(history, dict) and isinstance(history.get("train"), list) and len(history["train"]) == step
            and all(number(x) for x in history["train"]) and isinstance(history.get("val"), list)
            and all(isinstance(e, list) and len(e) == 2 and isinstance(e[0], int) and number(e[1])
                    for e in history["val"]))


@dataclasses.dataclass
class Trainer:
    """A run's model, optimizer and schedule, where it stands (step, history), and its data."""

    run: Run
    tokenizer: tokenizers_.Tokenizer
    model: Any
    optimizer: Any
    step: loop.TrainingStep
    train_data: tokenizers_.Ids
    val_sets: list[loop.Batch]
    val_tokens: int
    done: int = 0
    history: History = dataclasses.field(default_factory=lambda: History(train=[], val=[]))


def build_trainer(run: Run, tok: tokenizers_.Tokenizer, shard: bool = False) -> Trainer:
    """The model and optimizer a run starts from: fresh, or the checkpoint's on every rank. shard: the
    optimizer state split over the ranks (sharded.ShardedOptimizer)."""
    root = distributed.is_root()
    m, t = run.model, run.train
    train_data, val_data = data.split(tok.encode_corpus(run.corpus.data), t.val_fraction, t.seq_len)
    val_sets = data.val_batches(val_data, t.eval_batches, t.batch_size, t.seq_len)
    model = variants.build_model(m.config(), t.seed, run.variant)
    distributed.check_agreement("model configuration, training settings, corpus or initial parameters",
                                json.dumps([m.to_dict(), t.to_dict(), run.corpus.sha256]).encode()
                                + distributed.parameter_bytes(model))
    if t.batch_size < distributed.world_size():
        raise distributed.AgreedError(f"--batch-size {t.batch_size} is smaller than the {distributed.world_size()} "
                                      f"ranks: each rank needs at least one sequence per step")
    first, last = distributed.shard(t.batch_size)  # this rank's sequences of every batch
    if shard:
        optimizer: Any = sharded.sharded_optimizer(model, run.variant, t.lr, t.weight_decay)
        schedule = variants.build_schedule(optimizer.local, t.warmup, t.steps, t.min_lr)
    else:
        optimizer = variants.build_optimizer(model, run.variant, t.lr, t.weight_decay)
        schedule = variants.build_schedule(optimizer, t.warmup, t.steps, t.min_lr)
    trainer = Trainer(run, tok, model, optimizer, loop.TrainingStep(model, optimizer, schedule, t.seq_len, t.clip,
                                                                    last - first, t.batch_size),
                      train_data, val_sets, int(val_data.size))
    if run.resume is not None and run.meta is not None:
        if root:
            checkpoint.load_weights(run.resume, model)
        distributed.broadcast_parameters(model)
        trainer.done, trainer.history = run.meta["step"], run.meta["history"]
        if not valid_history(trainer.history, trainer.done):
            raise InputError(f"checkpoint {run.resume}: its loss history does not match its step {trainer.done}")
        if shard:
            load_sharded_state(run, optimizer)
        else:
            if root:
                checkpoint.load_optimizer_state(run.resume, run.meta, optimizer)
            distributed.broadcast_optimizer(optimizer, checkpoint.OPTIMIZER_PREFIX)
        if not checkpoint.load_schedule_state(run.resume, run.meta, schedule):
            for _ in range(trainer.done):  # an older checkpoint: its schedule is rebuilt by replaying its steps
                schedule.step()
    return trainer


def load_sharded_state(run: Run, optimizer: sharded.ShardedOptimizer) -> None:
    """Every rank's share of the checkpoint's optimizer state, which rank 0 reads."""
    assert run.resume is not None and run.meta is not None
    state = checkpoint.optimizer_state(run.resume) if distributed.is_root() else None
    try:
        optimizer.load_state_dict(state, checkpoint.OPTIMIZER_PREFIX)
    except RuntimeError as e:
        raise distributed.AgreedError(f"checkpoint {run.resume}: {checkpoint.OPTIMIZER_FILE} does not fit the "
                                      f"model ({e})") from None
    optimizer.t = run.meta["adamw_t"]


class StopRequest:
    """SIGINT handler for the training loop: the step in flight finishes, then the loop checkpoints and stops.
    SIGUSR1 does the same: mpirun passes it on to every rank, while its own Ctrl-C ends the job at once."""

    SIGNALS = (signal.SIGINT, signal.SIGUSR1)

    def __init__(self) -> None:
        self.requested = False
        self.previous = {s: signal.signal(s, self) for s in self.SIGNALS}

    def agreed(self) -> bool:
        """Whether any rank was asked to stop, the same answer on every rank (a collective call)."""
        self.requested = distributed.any_rank(self.requested)
        return self.requested

    def __call__(self, signum: int, frame: FrameType | None) -> None:
        if not self.requested and distributed.is_root():
            print(f"\n{PROG}: stopping after this step and writing a checkpoint", file=sys.stderr, flush=True)
        self.requested = True

    def restore(self) -> None:
        for s, handler in self.previous.items():
            signal.signal(s, handler)


def plot_history(history: History, path: str, vocab: int = BYTE_VOCAB) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return  # the curve is a convenience; the history itself is in checkpoint.json

    fig, ax = plt.subplots(figsize=(7, 4), dpi=100)
    train = np.asarray(history["train"], dtype=np.float64)
    if train.size:
        steps = np.arange(1, train.size + 1)
        ax.plot(steps, train, color="tab:blue", alpha=0.3, lw=0.8, label="train (per step)")
        w = min(20, train.size)
        ax.plot(steps[w - 1:], np.convolve(train, np.ones(w) / w, mode="valid"), color="tab:blue",
                label=f"train ({w}-step mean)")
    if history["val"]:
        vs, vl = zip(*history["val"])
        ax.plot(vs, vl, "o-", color="tab:orange", label="validation")
    ax.axhline(math.log(vocab), color="gray", ls="--", lw=0.8, label=f"ln {vocab} (uniform)")
    ax.set_xlabel("step")
    ax.set_ylabel("cross-entropy (nats per " + ("byte)" if vocab == BYTE_VOCAB else "token)"))
    ax.legend()
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def save(tr: Trainer) -> None:
    """Rank 0 writes the checkpoint; non-finite weights end the run as diverged. A sharded optimizer's
    state is first gathered on rank 0 by every rank."""
    opt = tr.optimizer.gathered(checkpoint.OPTIMIZER_PREFIX) if hasattr(tr.optimizer, "gathered") else tr.optimizer
    if not distributed.is_root():
        return
    run = tr.run
    meta = {"model": run.model.to_dict(), "train": run.train.to_dict(), "variant": run.variant.to_dict(),
            "data": run.corpus.describe(), "tokenizer": tr.tokenizer.describe(), "step": tr.done,
            "adamw_t": opt.t, "history": tr.history, "schedule": tr.step.schedule.state_dict(),
            "precision": run.precision}
    try:
        checkpoint.save(run.out, tr.model, opt, meta,
                        plot=lambda path: plot_history(tr.history, path, tr.tokenizer.vocab_size),
                        tokenizer=tr.tokenizer)
    except checkpoint.NonFiniteWeights as e:
        raise diverged(tr, str(e)) from None


def diverged(tr: Trainer, reason: str) -> InputError:
    return InputError(f"training diverged by step {tr.done + 1} ({reason}); try a lower --lr. "
                      f"The last checkpoint in {tr.run.out}, if any, is left as it was")


def train_until(tr: Trainer, end: int, eval_every: int, ckpt_every: int, stop: StopRequest) -> None:
    """Steps until step end or an agreed stop, validating and checkpointing as it goes, then checkpoints."""
    t = tr.run.train
    T, B, total = t.seq_len, t.batch_size, t.steps
    first, last = distributed.shard(B)
    progress = loop.Progress("train", total, tr.done, show=sys.stderr.isatty())
    unit = "byte" if tr.tokenizer.kind == tokenizers_.BYTES else "token"
    n_params = sum(int(np.prod(p.shape)) for p in tr.step.params)
    ranks = f"; {distributed.world_size()} ranks" if distributed.world_size() > 1 else ""
    ranks += ", sharded optimizer" if ranks and hasattr(tr.optimizer, "owners") else ""
    m = tr.run.model
    try:
        progress.report(f"{PROG}: {tr.run.corpus.data.size} bytes ({tr.run.corpus.source}), {tr.train_data.size} "
                        f"train / {tr.val_tokens} validation; model d={m.d} layers={m.n_layers} heads={m.n_heads} n_ctx={m.n_ctx}, "
                        f"{n_params} parameters, {tr.run.variant.describe()}; {B} x {T} {unit}s per step, steps "
                        f"{tr.done + 1}..{end} of {total}{ranks}; {flags.precision_note(tr.run.precision)}")
        while tr.done < end and not stop.agreed():
            ids, targets = data.train_batch(tr.train_data, tr.done + 1, t.seed, B, T)
            t0 = time.perf_counter()
            try:
                value = tr.step(ids[first * T:last * T], targets[first * T:last * T])
            except loop.Diverged as e:
                raise diverged(tr, str(e)) from None
            tr.done += 1
            tr.history["train"].append(value)
            progress.step(value, B * T, time.perf_counter() - t0)
            if distributed.is_root() and (tr.done % eval_every == 0 or tr.done == total):
                val = loop.evaluate(tr.model, tr.val_sets, T, stop=lambda: stop.requested)
                if val is not None:
                    tr.history["val"].append([tr.done, val])
                    progress.report(f"step {tr.done}/{total}: train loss {value:.4f}, val loss {val:.4f}, "
                                    f"lr {tr.optimizer.lr:.3g}, {progress.rate:.0f} tok/s")
            # Agreed, not this rank's own flag: every rank takes part in saving a sharded optimizer's state.
            if tr.done % ckpt_every == 0 and tr.done < end and not stop.agreed():
                save(tr)
        save(tr)
        distributed.barrier()  # no rank ends (and so ends the job) while rank 0 is still writing
    finally:
        progress.close()


def finish(tr: Trainer, args: argparse.Namespace, stopped: bool) -> int:
    """Rank 0's closing lines (and sample); the command's exit status."""
    out, total = tr.run.out, tr.run.train.steps
    if stopped:
        print(f"{PROG}: interrupted at step {tr.done}; checkpoint written to {out}\n"
              f"resume with: python -m corvane.train --resume {out}", file=sys.stderr)
        return 130
    if tr.done < total:
        print(f"{PROG}: stopped at step {tr.done} of {total} (--stop-at); checkpoint written to {out}\n"
              f"resume with: python -m corvane.train --resume {out}")
        return 0
    tok = tr.tokenizer
    unit = "byte" if tok.kind == tokenizers_.BYTES else "token"
    last_val = tr.history["val"][-1][1] if tr.history["val"] else float("nan")
    print(f"{PROG}: done, {total} steps; validation loss {last_val:.4f} nats/{unit} "
          f"(ln {tok.vocab_size} = {math.log(tok.vocab_size):.4f})\n"
          f"checkpoint: {out}\nloss curve: {os.path.join(out, 'loss.png')}")
    if args.max_new_tokens:
        prompt = tok.encode(args.prompt)
        new = generation.generate(tr.model, prompt, args.max_new_tokens, args.temperature, args.top_k, args.top_p,
                                  args.sample_seed)
        print("sample:\n" + tok.decode(prompt + new), flush=True)
    return 0


def check_ranks_agree(args: argparse.Namespace) -> None:
    """Every rank must be given the same settings, before any rank reads a checkpoint or starts a collective
    step: ranks with different flags would train different models, or wait on each other forever (another
    --stop-at) or mismatch their messages (--resume on one rank only). Only the paths may differ between
    machines: --data's corpus is compared by its digest later, and only rank 0 reads --resume and writes --out.
    The model and training settings are compared later too, as the run resolves them."""
    later = {"data", "out", "resume", *flags.MODEL, *flags.TRAINING}
    settings = {k: v for k, v in vars(args).items() if k not in later}
    settings["resume"] = args.resume is not None
    distributed.check_agreement("variant, tokenizer, --resume, --stop-at or other run flags",
                                json.dumps(settings, sort_keys=True).encode())


def main(argv: list[str] | None = None) -> int:
    distributed.init()
    args = parse_args(argv)
    check_ranks_agree(args)
    check_run_flags(args)
    run = plan_run(args)
    distributed.check_agreement("--precision", run.precision.encode())
    # Every product of the run, the closing sample's too, in the run's precision.
    _corvane.set_matmul_precision(run.precision)
    if distributed.is_root():
        checkpoint.check_writable_target(run.out)
        if checkpoint.is_checkpoint(run.out) and run.out != run.resume and not args.overwrite:
            raise InputError(f"{run.out} already holds a checkpoint of another run: continue it with --resume "
                             f"{run.out}, or replace it with --overwrite")
        checkpoint.remove_dead_leftovers(run.out)
    # Rank 0 alone reads or learns the tokenizer; the others receive it.
    tok = distributed.broadcast_object(run_tokenizer(args, run.corpus, run.resume, run.meta)
                                       if distributed.is_root() else None)
    if run.resume is None:
        run.model = dataclasses.replace(run.model, vocab=tok.vocab_size)
    trainer = build_trainer(run, tok, args.shard_optimizer)
    if args.stop_at is not None and args.stop_at <= trainer.done:
        raise InputError(f"--stop-at {args.stop_at} is not after the checkpoint's step {trainer.done}")
    end = run.train.steps if args.stop_at is None else min(run.train.steps, args.stop_at)
    stop = StopRequest()  # before the first report: from here on Ctrl-C ends with a checkpoint
    try:
        train_until(trainer, end, args.eval_every, args.ckpt_every, stop)
    finally:
        stop.restore()
    if not distributed.is_root():
        return 0  # the job's status is rank 0's: the launcher would end it at another rank's nonzero exit
    return finish(trainer, args, stop.requested)


if __name__ == "__main__":
    sys.exit(run_cli(distributed.aborting_on_failure(main, PROG), PROG))
