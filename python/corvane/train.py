"""Training a GPT on bytes (vocabulary 256) or on BPE ids in one command:

    python -m corvane.train                       # default corpus: Python standard-library sources
    python -m corvane.train --data notes.txt --steps 2000 --out runs/notes
    python -m corvane.train --tokenizer bpe --vocab-size 4096 --out runs/bpe  # BPE ids instead of bytes
    python -m corvane.train --resume runs/bytegpt  # continue where a checkpoint stopped
    python -m corvane.train --attention window --window 32 --optimizer muon --out runs/window

Each step draws --batch-size windows of --seq-len tokens (bytes, or BPE ids with --tokenizer bpe; offsets
from a generator seeded by the run's seed and the step number), runs the model, cross_entropy, backward,
clip_grad_norm, the CosineWarmupLR schedule and the optimizer (by default Muon for the hidden matrices and
AdamW for the rest). Validation loss on the held-out tail of the corpus is reported every --eval-every
steps. A checkpoint (see corvane.checkpoint) is written every --ckpt-every steps, at the end and on Ctrl-C;
a resumed run keeps the checkpoint's settings and continues with exactly the batches, learning rates and
optimizer state an uninterrupted run would have had.

Under `mpirun -n N python -m corvane.train ...` each rank computes its share of every step's batch and the
ranks average their gradients (see corvane.distributed); rank 0 alone reads and writes the checkpoint,
evaluates and prints. The losses equal a single process's up to float rounding.
"""
import argparse
import json
import math
import os
import signal
import sys
import time

import numpy as np

import _corvane

from . import checkpoint, data, distributed, generation, sharded, variants
from . import tokenizer as tokenizers_
from .errors import InputError, run_cli
from .overlap import GradientReducer
from .sample import check_sampling

PROG = "corvane.train"

# Settings that determine the numbers a run computes; a resumed run takes them from its checkpoint.
# The default run is about three minutes on two cores. In that time width 128 with Muon reaches the lowest
# validation loss of those tried (1.50 nats per byte in 1200 steps; AdamW: 1.88 in 1500 steps at width 128,
# 2.07 in 750 at width 192): at this size more steps beat width, and Muon's steps are worth their cost.
MODEL_DEFAULTS = {"n_ctx": None, "d": 128, "n_layers": 6, "n_heads": 4}  # n_ctx None: equal to seq_len
TRAIN_DEFAULTS = {"steps": 1200, "batch_size": 8, "seq_len": 128, "lr": 1e-3, "min_lr": 1e-4, "warmup": 30,
                  "weight_decay": 0.01, "clip": 1.0, "seed": 0, "val_fraction": 0.1, "eval_batches": 4}
# A fresh run's variant; a checkpoint that records none stays the plain variant (variants.DEFAULTS).
VARIANT_DEFAULTS = {**variants.DEFAULTS, "optimizer": "muon"}
FLAG = {"n_layers": "--layers", "n_heads": "--heads", "d": "--d", "n_ctx": "--n-ctx"}


def flag(name):
    return FLAG.get(name, "--" + name.replace("_", "-"))


def parse_args(argv):
    p = argparse.ArgumentParser(prog="python -m corvane.train",
                                description="Train a byte-level GPT (vocabulary 256) on a text file, holding out "
                                            "its tail for validation.",
                                epilog="examples:\n" + __doc__.split("\n\n")[1].split("Each step")[0].rstrip(),
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    run = p.add_argument_group("run")
    run.add_argument("--data", help="text file to train on (default: a fixed selection of this Python's "
                                    "standard-library sources)")
    run.add_argument("--out", help="checkpoint directory to write (default: runs/bytegpt, or the --resume directory)")
    run.add_argument("--resume", metavar="DIR", help="continue training from this checkpoint")
    run.add_argument("--stop-at", type=int, metavar="STEP", help="checkpoint and stop once this step is done")
    run.add_argument("--eval-every", type=int, default=50, help="steps between validation reports (default: %(default)s)")
    run.add_argument("--ckpt-every", type=int, default=100, help="steps between checkpoints (default: %(default)s)")
    run.add_argument("--sample-bytes", type=int, default=300,
                     help="bytes (tokens with BPE) of the closing sample (default: %(default)s)")
    run.add_argument("--shard-optimizer", action="store_true",
                     help="under mpirun, each rank keeps and updates the optimizer state of its share of the "
                          "parameters only (less memory per rank, same numbers)")
    run.add_argument("--prompt", default="def ", help="text the closing sample continues (default: %(default)r)")
    run.add_argument("--temperature", type=float, default=0.8, help="closing sample temperature (default: %(default)s)")
    run.add_argument("--top-k", type=int, default=40, help="closing sample top-k, 0 for all (default: %(default)s)")

    model = p.add_argument_group("model (kept from the checkpoint when resuming)")
    model.add_argument("--d", type=int, help=f"model width (default: {MODEL_DEFAULTS['d']})")
    model.add_argument("--layers", dest="n_layers", type=int, help=f"blocks (default: {MODEL_DEFAULTS['n_layers']})")
    model.add_argument("--heads", dest="n_heads", type=int, help=f"attention heads (default: {MODEL_DEFAULTS['n_heads']})")
    model.add_argument("--n-ctx", dest="n_ctx", type=int, help="context length (default: --seq-len)")
    model.add_argument("--tokenizer", choices=tokenizers_.KINDS,
                       help="bytes (vocabulary 256) or bpe: byte-level BPE learned from the corpus, stored as "
                            "tokenizer.json in the checkpoint (default: bytes)")
    model.add_argument("--vocab-size", type=int, help="BPE vocabulary size (default: 4096)")

    variant = p.add_argument_group("variant (kept from the checkpoint when resuming, but --checkpoint-blocks)")
    variant.add_argument("--attention", help="softmax, window (sliding window) or linear (per-channel linear "
                                             f"attention) (default: {VARIANT_DEFAULTS['attention']})")
    variant.add_argument("--window", type=int, help="positions a query sees with --attention window, its own "
                                                    f"included (default: {VARIANT_DEFAULTS['window']})")
    variant.add_argument("--global-tokens", dest="global_tokens", type=int,
                         help="leading positions every query also sees with --attention window "
                              f"(default: {VARIANT_DEFAULTS['global_tokens']})")
    variant.add_argument("--depth-attention", dest="depth_attention", action="store_true", default=None,
                         help="mix the blocks over depth (AttnResStack)")
    variant.add_argument("--optimizer", help="adamw, or muon: Muon for the hidden matrices and AdamW for "
                                             f"embeddings, gains and biases (default: {VARIANT_DEFAULTS['optimizer']})")
    variant.add_argument("--muon-lr", dest="muon_lr", type=float,
                         help=f"Muon's peak learning rate (default: {VARIANT_DEFAULTS['muon_lr']})")
    variant.add_argument("--checkpoint-blocks", dest="checkpoint_blocks", action="store_true", default=None,
                         help="recompute each block in the backward pass: less memory, same numbers")

    train = p.add_argument_group("training (kept from the checkpoint when resuming)")
    for name, kind, text in (("steps", int, "total optimizer steps"), ("batch_size", int, "sequences per step"),
                             ("seq_len", int, "bytes per sequence"), ("lr", float, "peak learning rate"),
                             ("min_lr", float, "final learning rate"), ("warmup", int, "warm-up steps"),
                             ("weight_decay", float, "AdamW weight decay"),
                             ("clip", float, "gradient-norm clip, 0 for none"), ("seed", int, "model and data seed"),
                             ("val_fraction", float, "held-out share of the corpus"),
                             ("eval_batches", int, "batches per validation")):
        train.add_argument(flag(name), dest=name, type=kind, help=f"{text} (default: {TRAIN_DEFAULTS[name]})")
    return p.parse_args(argv)


def check_settings(model, train):
    """Refuses settings the model or the loop cannot run, naming the flag."""
    for name in ("n_ctx", "d", "n_layers", "n_heads", "steps", "batch_size", "seq_len", "eval_batches"):
        value = model.get(name, train.get(name))
        if not isinstance(value, int) or value < 1:
            raise InputError(f"{flag(name)} must be a positive integer, got {value!r}")
    for name in ("warmup", "seed"):
        if not isinstance(train[name], int) or train[name] < 0:
            raise InputError(f"{flag(name)} must be a non-negative integer, got {train[name]!r}")
    if model["d"] % model["n_heads"]:
        raise InputError(f"--d {model['d']} is not divisible by --heads {model['n_heads']}")
    if train["seq_len"] > model["n_ctx"]:
        raise InputError(f"--seq-len {train['seq_len']} is longer than the context --n-ctx {model['n_ctx']}")
    for name, low, strict in (("lr", 0.0, True), ("min_lr", 0.0, False), ("weight_decay", 0.0, False),
                              ("clip", 0.0, False)):
        v = train[name]
        if not isinstance(v, (int, float)) or not math.isfinite(v) or v < low or (strict and v == low):
            raise InputError(f"{flag(name)} must be a finite number {'>' if strict else '>='} {low}, got {v!r}")
    v = train["val_fraction"]
    if not isinstance(v, (int, float)) or not 0 < v < 1:
        raise InputError(f"--val-fraction must lie strictly between 0 and 1, got {v!r}")


def fresh_settings(args):
    model = {k: getattr(args, k) if getattr(args, k) is not None else v for k, v in MODEL_DEFAULTS.items()}
    train = {k: getattr(args, k) if getattr(args, k) is not None else v for k, v in TRAIN_DEFAULTS.items()}
    if model["n_ctx"] is None:
        model["n_ctx"] = train["seq_len"]
    model = {"vocab": checkpoint.BYTE_VOCAB, **model}
    check_settings(model, train)
    return model, train


def resumed_settings(args, meta, directory):
    """The checkpoint's settings; a flag given with a different value is an error, not an override."""
    model, train = dict(meta["model"]), meta["train"]
    if not isinstance(train, dict) or set(train) != set(TRAIN_DEFAULTS):
        raise InputError(f"checkpoint {directory}: {checkpoint.META_FILE} 'train' does not list the training settings")
    try:
        check_settings(model, train)
    except InputError as e:
        raise InputError(f"checkpoint {directory}: {e}") from None
    for name, stored in [*model.items(), *train.items()]:
        given = getattr(args, name, None)
        if given is not None and given != stored:
            raise InputError(f"{flag(name)} {given} differs from the checkpoint's {stored}; "
                             f"a resumed run keeps the settings it was started with")
    return model, train


def variant_of_run(args, stored=None):
    """The run's variant from the flags (and the checkpoint's when resuming); InputError when invalid."""
    try:
        given = {name: getattr(args, name) for name in variants.DEFAULTS}
        if stored is None:
            given = {name: VARIANT_DEFAULTS[name] if v is None else v for name, v in given.items()}
        return variants.resolve(given, stored)
    except ValueError as e:
        raise InputError(str(e)) from None


def run_tokenizer(args, corpus, resume=None, meta=None):
    """The run's tokenizer: the checkpoint's when resuming (a differing flag is an error), else a new
    one; BPE is learned from the whole corpus."""
    if resume is not None:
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


def check_run_flags(args):
    for name in ("eval_every", "ckpt_every"):
        if getattr(args, name) < 1:
            raise InputError(f"{flag(name)} must be a positive integer, got {getattr(args, name)}")
    if args.sample_bytes < 0:
        raise InputError(f"--sample-bytes must be >= 0, got {args.sample_bytes}")
    check_sampling(args.prompt.encode("utf-8", errors="surrogateescape"), args.sample_bytes, args.temperature,
                   args.top_k, 0)


class StopRequest:
    """SIGINT handler for the training loop: the step in flight finishes, then the loop checkpoints and stops.
    SIGUSR1 does the same: mpirun passes it on to every rank, while its own Ctrl-C ends the job at once."""

    SIGNALS = (signal.SIGINT, signal.SIGUSR1)

    def __init__(self):
        self.requested = False
        self.previous = {s: signal.signal(s, self) for s in self.SIGNALS}

    def agreed(self):
        """Whether any rank was asked to stop, the same answer on every rank (a collective call)."""
        self.requested = distributed.any_rank(self.requested)
        return self.requested

    def __call__(self, signum, frame):
        if not self.requested and distributed.is_root():
            print(f"\n{PROG}: stopping after this step and writing a checkpoint", file=sys.stderr, flush=True)
        self.requested = True

    def restore(self):
        for s, handler in self.previous.items():
            signal.signal(s, handler)


def evaluate(model, batches, seq_len, stop):
    """Mean cross-entropy over the validation batches, or None when a stop was requested meanwhile."""
    total = 0.0
    with _corvane.no_grad():
        for ids, targets in batches:
            if stop.requested:
                return None
            total += float(_corvane.ops.cross_entropy(model(ids, seq_len), targets).data[0, 0])
    return total / len(batches)


def plot_history(history, path, vocab=checkpoint.BYTE_VOCAB):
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
    ax.set_ylabel("cross-entropy (nats per " + ("byte)" if vocab == checkpoint.BYTE_VOCAB else "token)"))
    ax.legend()
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def progress_bar(total, initial):
    try:
        from tqdm import tqdm
    except ImportError:
        tqdm = None
    if tqdm is None or not sys.stderr.isatty() or not distributed.is_root():
        return None
    return tqdm(total=total, initial=initial, desc="train", unit="step", dynamic_ncols=True, file=sys.stderr)


def report(bar, text):
    if not distributed.is_root():
        return
    if bar is not None:
        bar.write(text, file=sys.stdout)
    else:
        print(text, flush=True)


def valid_history(history, step):
    """One training loss per step taken, validation losses as [step, loss] pairs."""
    def number(x):
        return isinstance(x, (int, float)) and not isinstance(x, bool)

    return (isinstance(history, dict) and isinstance(history.get("train"), list) and len(history["train"]) == step
            and all(number(x) for x in history["train"]) and isinstance(history.get("val"), list)
            and all(isinstance(e, list) and len(e) == 2 and isinstance(e[0], int) and number(e[1])
                    for e in history["val"]))


def main(argv=None):
    distributed.init()
    args = parse_args(argv)
    check_run_flags(args)
    root = distributed.is_root()
    if args.resume is not None:
        resume = os.path.abspath(args.resume)
        # Rank 0 alone reads the checkpoint directory: other machines need not see it.
        meta = distributed.broadcast_object(checkpoint.load_meta(resume) if root else None)
        model_cfg, train_cfg = resumed_settings(args, meta, resume)
        variant = variant_of_run(args, checkpoint.variant_of(meta))
        source = meta["data"].get("source") if isinstance(meta["data"], dict) else None
        if not isinstance(source, str):
            raise InputError(f"checkpoint {resume}: {checkpoint.META_FILE} does not name its corpus")
        if args.data is not None and os.path.abspath(args.data) != source:
            raise InputError(f"--data {args.data} differs from the checkpoint's corpus {source}")
        corpus = data.load_corpus(source)
        if corpus.sha256 != meta["data"].get("sha256"):
            raise InputError(f"corpus {source} has changed since checkpoint {resume} was written")
        out = os.path.abspath(args.out or resume)
    else:
        model_cfg, train_cfg = fresh_settings(args)
        variant = variant_of_run(args)
        corpus = data.load_corpus(args.data)
        out = os.path.abspath(args.out or os.path.join("runs", "bytegpt"))
        resume = meta = None
    if root:
        checkpoint.check_writable_target(out)
        checkpoint.remove_dead_leftovers(out)
    # Rank 0 alone reads or learns the tokenizer; the others receive it.
    tok = distributed.broadcast_object(run_tokenizer(args, corpus, resume, meta) if root else None)
    if args.resume is None:
        model_cfg["vocab"] = tok.vocab_size
    T, B, total = train_cfg["seq_len"], train_cfg["batch_size"], train_cfg["steps"]
    train_data, val_data = data.split(tok.encode_corpus(corpus.data), train_cfg["val_fraction"], T)
    val_sets = data.val_batches(val_data, train_cfg["eval_batches"], B, T)

    model = variants.build_model(checkpoint.model_config(model_cfg), train_cfg["seed"], variant)
    distributed.check_agreement("model configuration, training settings, corpus or initial parameters",
                                json.dumps([model_cfg, train_cfg, corpus.sha256]).encode()
                                + distributed.parameter_bytes(model))
    if B < distributed.world_size():
        raise distributed.AgreedError(f"--batch-size {B} is smaller than the {distributed.world_size()} ranks: "
                                      f"each rank needs at least one sequence per step")
    first, last = distributed.shard(B)  # this rank's sequences of every batch
    if args.resume is not None:
        if root:
            checkpoint.load_weights(resume, model)
        distributed.broadcast_parameters(model)
        step, history = meta["step"], meta["history"]
        if not valid_history(history, step):
            raise InputError(f"checkpoint {resume}: its loss history does not match its step {step}")
    else:
        step, history = 0, {"train": [], "val": []}
    params = model.parameters()
    if args.shard_optimizer:
        opt = sharded.sharded_optimizer(model, variant, train_cfg["lr"], train_cfg["weight_decay"])
        clip = opt.clip_grad_norm
    else:
        opt = variants.build_optimizer(model, variant, train_cfg["lr"], train_cfg["weight_decay"])
        clip = lambda max_norm: _corvane.ops.clip_grad_norm(params, max_norm)  # noqa: E731
    # Gradients travel while backward runs: to every rank, or to the owner of their optimizer state.
    reducer = GradientReducer(params, owners=opt.owners if args.shard_optimizer else None)
    schedule = variants.build_schedule(opt.local if args.shard_optimizer else opt, train_cfg["warmup"], total,
                                       train_cfg["min_lr"])
    if args.resume is not None and args.shard_optimizer:
        state = checkpoint.optimizer_state(resume) if root else None
        try:
            opt.load_state_dict(state, checkpoint.OPTIMIZER_PREFIX)  # every rank takes its share
        except RuntimeError as e:
            raise distributed.AgreedError(f"checkpoint {resume}: {checkpoint.OPTIMIZER_FILE} does not fit the "
                                          f"model ({e})") from None
        opt.t = meta["adamw_t"]
    elif args.resume is not None:
        if root:
            checkpoint.load_optimizer_state(resume, meta, opt)
        distributed.broadcast_optimizer(opt, checkpoint.OPTIMIZER_PREFIX)
    if args.resume is not None:
        for _ in range(step):  # the schedule keeps only its call count, rebuilt by calling it again
            schedule.step()
    end = total if args.stop_at is None else min(total, args.stop_at)
    if args.stop_at is not None and args.stop_at <= step:
        raise InputError(f"--stop-at {args.stop_at} is not after the checkpoint's step {step}")

    def diverged(reason):
        return InputError(f"training diverged by step {step + 1} ({reason}); try a lower --lr. "
                          f"The last checkpoint in {out}, if any, is left as it was")

    def save():
        # A sharded optimizer's state is gathered on rank 0 by every rank.
        state = opt.gathered(checkpoint.OPTIMIZER_PREFIX) if args.shard_optimizer else opt
        if not root:
            return
        meta_out = {"model": model_cfg, "train": train_cfg, "variant": variant, "data": corpus.describe(),
                    "tokenizer": tok.describe(),
                    "step": step, "adamw_t": opt.t, "history": history}
        try:
            checkpoint.save(out, model, state, meta_out, plot=lambda path: plot_history(history, path, tok.vocab_size),
                            tokenizer=tok)
        except checkpoint.NonFiniteWeights as e:
            raise diverged(e) from None

    n_params = sum(int(np.prod(p.shape)) for p in params)
    unit = "byte" if tok.kind == tokenizers_.BYTES else "token"
    stop = StopRequest()  # before the banner line: from here on Ctrl-C ends with a checkpoint
    bar, rate = None, None
    try:
        ranks = f"; {distributed.world_size()} ranks" if distributed.world_size() > 1 else ""
        ranks += ", sharded optimizer" if ranks and args.shard_optimizer else ""
        report(None, f"{PROG}: {corpus.data.size} bytes ({corpus.source}), {train_data.size} train / "
                     f"{val_data.size} validation; model d={model_cfg['d']} layers={model_cfg['n_layers']} "
                     f"heads={model_cfg['n_heads']} n_ctx={model_cfg['n_ctx']}, {n_params} parameters, "
                     f"{variants.describe(variant)}; {B} x {T} {unit}s per step, steps {step + 1}..{end} of "
                     f"{total}{ranks}")
        bar = progress_bar(total, step)
        while step < end and not stop.agreed():
            ids, targets = data.train_batch(train_data, step + 1, train_cfg["seed"], B, T)
            ids, targets = ids[first * T:last * T], targets[first * T:last * T]
            t0 = time.perf_counter()
            opt.zero_grad()
            # The mean over the whole batch: each rank's mean weighted by its share of the sequences.
            reducer.begin(last - first, B)
            loss = _corvane.ops.cross_entropy(model(ids, T), targets)
            _corvane.backward(loss, retain_graph=False)
            reducer.finish()
            # An infinite bound only measures the norm, which also exposes NaN weights before they are saved.
            norm = clip(train_cfg["clip"] or math.inf)
            value = distributed.all_reduce_mean(float(loss.data[0, 0]), last - first)
            del loss
            if not (math.isfinite(value) and math.isfinite(norm)):
                raise diverged(f"loss {value}, gradient norm {norm}")
            schedule.step()
            opt.step()
            step += 1
            history["train"].append(value)
            speed = B * T / (time.perf_counter() - t0)
            rate = speed if rate is None else 0.9 * rate + 0.1 * speed
            if bar is not None:
                bar.set_postfix(loss=f"{value:.3f}", tok_s=f"{rate:.0f}", refresh=False)
                bar.update(1)
            if root and (step % args.eval_every == 0 or step == total):
                val = evaluate(model, val_sets, T, stop)
                if val is not None:
                    history["val"].append([step, val])
                    report(bar, f"step {step}/{total}: train loss {value:.4f}, val loss {val:.4f}, "
                                f"lr {opt.lr:.3g}, {rate:.0f} tok/s")
            if step % args.ckpt_every == 0 and step < end and not stop.requested:
                save()
        save()
        distributed.barrier()  # no rank ends (and so ends the job) while rank 0 is still writing
    finally:
        if bar is not None:
            bar.close()
        stop.restore()

    if not root:
        return 0  # the job's status is rank 0's: the launcher would end it at another rank's nonzero exit
    if stop.requested:
        print(f"{PROG}: interrupted at step {step}; checkpoint written to {out}\n"
              f"resume with: python -m corvane.train --resume {out}", file=sys.stderr)
        return 130
    if step < total:
        print(f"{PROG}: stopped at step {step} of {total} (--stop-at); checkpoint written to {out}\n"
              f"resume with: python -m corvane.train --resume {out}")
        return 0
    last_val = history["val"][-1][1] if history["val"] else float("nan")
    print(f"{PROG}: done, {total} steps; validation loss {last_val:.4f} nats/{unit} "
          f"(ln {tok.vocab_size} = {math.log(tok.vocab_size):.4f})\n"
          f"checkpoint: {out}\nloss curve: {os.path.join(out, 'loss.png')}")
    if args.sample_bytes:
        prompt = tok.encode(args.prompt)
        new = generation.generate(model, prompt, args.sample_bytes, args.temperature, args.top_k)
        print("sample:\n" + tok.decode(prompt + new), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(run_cli(distributed.aborting_on_failure(main, PROG), PROG))
