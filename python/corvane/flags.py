"""The flags of the commands (train, compare, sample), defined once: every command spells a setting the
same way, and `--help` states each default. The first spelling is the canonical one; the others are
aliases kept from earlier versions (`--layers` and `--heads` for `--n-layers` and `--n-heads`; `--bytes`
and `--sample-bytes` for `--max-new-tokens`).

`--seed` seeds the model's initialisation and the batches; `--sample-seed` seeds the sampler.
`corvane.sample`, which builds no model, also accepts `--seed` for its sampler, as it always has.
"""
from __future__ import annotations

import argparse
import dataclasses
from collections.abc import Callable, Iterable, Mapping
from typing import Any

from . import generation, models, variants
from . import tokenizer as tokenizers_
from .errors import InputError


@dataclasses.dataclass(frozen=True)
class Flag:
    spellings: tuple[str, ...]
    kind: Callable[[str], Any] | None  # None: a switch, true when given
    help: str
    choices: tuple[str, ...] | None = None
    metavar: str | None = None


FLAGS: dict[str, Flag] = {
    # The model.
    "d": Flag(("--d",), int, "model width"),
    "n_layers": Flag(("--n-layers", "--layers"), int, "blocks"),
    "n_heads": Flag(("--n-heads", "--heads"), int, "attention heads per block"),
    "n_ctx": Flag(("--n-ctx",), int, "the model's context length"),
    "tokenizer": Flag(("--tokenizer",), str, "bytes (vocabulary 256) or bpe: byte-level BPE learned from the "
                                            "corpus, stored as tokenizer.json in the checkpoint",
                      choices=tokenizers_.KINDS),
    "vocab_size": Flag(("--vocab-size",), int, "BPE vocabulary size"),
    # The variant.
    "attention": Flag(("--attention",), str, f"{', '.join(models.ATTENTIONS)}: causal softmax, sliding window "
                                             f"or per-channel linear attention"),
    "window": Flag(("--window",), int, "positions a query sees with --attention window, its own included"),
    "global_tokens": Flag(("--global-tokens",), int, "leading positions every query also sees with "
                                                     "--attention window"),
    "depth_attention": Flag(("--depth-attention",), None, "mix the blocks over depth (AttnResStack)"),
    "optimizer": Flag(("--optimizer",), str, "adamw, or muon: Muon for the hidden matrices and AdamW for "
                                             "embeddings, gains and biases"),
    "muon_lr": Flag(("--muon-lr",), float, "Muon's peak learning rate"),
    "checkpoint_blocks": Flag(("--checkpoint-blocks",), None, "recompute each block in the backward pass: "
                                                              "less memory, same numbers"),
    # The training loop.
    "steps": Flag(("--steps",), int, "total optimizer steps"),
    "batch_size": Flag(("--batch-size",), int, "sequences per step"),
    "seq_len": Flag(("--seq-len",), int, "tokens per sequence (bytes, or BPE ids)"),
    "lr": Flag(("--lr",), float, "peak learning rate (AdamW's)"),
    "min_lr": Flag(("--min-lr",), float, "final learning rate of the cosine schedule"),
    "warmup": Flag(("--warmup",), int, "warm-up steps"),
    "weight_decay": Flag(("--weight-decay",), float, "AdamW weight decay"),
    "clip": Flag(("--clip",), float, "gradient-norm clip, 0 for none"),
    "seed": Flag(("--seed",), int, "seed of the model's initialisation and of the batches"),
    "val_fraction": Flag(("--val-fraction",), float, "held-out share of the corpus"),
    "eval_batches": Flag(("--eval-batches",), int, "batches per validation"),
    "eval_every": Flag(("--eval-every",), int, "steps between validations"),
    # Sampling.
    "prompt": Flag(("--prompt",), str, "text the sample continues"),
    "max_new_tokens": Flag(("--max-new-tokens", "--bytes", "--sample-bytes"), int,
                           "tokens to generate (bytes for a byte-level model)"),
    "temperature": Flag(("--temperature",), float, "sampling temperature; 0 picks the likeliest token"),
    "top_k": Flag(("--top-k",), int, "sample among the k likeliest tokens, 0 for all"),
    "top_p": Flag(("--top-p",), float, "sample among the likeliest tokens holding this probability"),
    "sample_seed": Flag(("--sample-seed",), int, "seed of the sampler"),
    # Products.
    "precision": Flag(("--precision",), str, "precision of the products: float32, or bfloat16 (operands rounded "
                                             "to bfloat16, float32 sums)", choices=("float32", "bfloat16")),
    "stop": Flag(("--stop",), int, "token id that ends the sample (repeatable; the printed text stops before it)",
                 metavar="ID"),
}
MODEL = ("d", "n_layers", "n_heads", "n_ctx")
VARIANT = tuple(variants.DEFAULTS)
TRAINING = ("steps", "batch_size", "seq_len", "lr", "min_lr", "warmup", "weight_decay", "clip", "seed",
            "val_fraction", "eval_batches")
SAMPLING = ("prompt", "max_new_tokens", "temperature", "top_k", "top_p", "sample_seed")
SAMPLE_DEFAULTS: dict[str, Any] = {"prompt": "def ", "max_new_tokens": 300, "temperature": 0.8, "top_k": 40,
                                   "top_p": 1.0, "sample_seed": 0}


def precision_note(precision: str) -> str:
    """How the products run, for a command's header line: the precision and, for bfloat16, its kernels."""
    import _corvane
    if precision == "bfloat16":
        return f"bfloat16 products ({_corvane.bf16_kernel_family()} kernels)"
    return "float32 products"


def flag(name: str) -> str:
    """The canonical spelling of a setting's flag."""
    return FLAGS[name].spellings[0] if name in FLAGS else "--" + name.replace("_", "-")


def parser(prog: str, doc: str) -> argparse.ArgumentParser:
    """A command's parser: its module docstring's first paragraph describes it, the rest are examples."""
    head, _, rest = doc.partition("\n\n")
    return argparse.ArgumentParser(prog=f"python -m {prog}", description=head.strip(),
                                   epilog=rest.strip() or None, formatter_class=argparse.RawDescriptionHelpFormatter)


class Described(str):
    """A default stated in words (e.g. "equal to --seq-len") rather than as the value itself."""


def _shown(value: Any) -> str:
    if isinstance(value, Described):
        return str(value)
    return repr(value) if isinstance(value, str) else "off" if value is False else str(value)


def add(group: Any, names: Iterable[str], defaults: Mapping[str, Any], unset: bool = False,
        aliases: Mapping[str, tuple[str, ...]] | None = None) -> None:
    """Adds the flags of names to a parser or argument group; help states defaults[name]. unset leaves an
    absent flag None, so that a command can tell what was given (a Described default is always unset)."""
    for name in names:
        f = FLAGS[name]
        spellings = f.spellings + (aliases or {}).get(name, ())
        default = defaults.get(name)
        text = f"{f.help} (default: {_shown(default)})"
        stored = None if unset or isinstance(default, Described) else default
        if f.kind is None:
            group.add_argument(*spellings, dest=name, action="store_true", default=stored, help=text)
        elif name == "stop":
            group.add_argument(*spellings, dest=name, type=f.kind, action="append", metavar=f.metavar, help=f.help)
        else:
            metavar = f.metavar or ("N" if f.kind is int else "X" if f.kind is float else None)
            group.add_argument(*spellings, dest=name, type=f.kind, default=stored, choices=f.choices,
                               metavar=metavar, help=text)


def given(args: argparse.Namespace, names: Iterable[str]) -> dict[str, Any]:
    """The settings among names that the command line gave (those an unset flag left None are left out)."""
    return {name: getattr(args, name) for name in names if getattr(args, name, None) is not None}


def check_sampling(args: argparse.Namespace) -> None:
    """InputError naming the flag for sampling flags that generation would refuse (checked there)."""
    if not args.prompt:
        raise InputError("--prompt must not be empty")
    try:
        generation.check_sampling(args.max_new_tokens, args.temperature, args.top_k, args.top_p, args.sample_seed,
                                  name=lambda k: flag("sample_seed" if k == "seed" else k))
    except ValueError as e:
        raise InputError(str(e)) from None
