"""The settings of a training run as typed records: the model's shape (`ModelSettings`) and the training
loop's numbers (`TrainSettings`). checkpoint.json stores them as the dicts `to_dict` gives.

Each check is written once, here, and names a setting the way its caller spells it: a command passes its
flag names (corvane.flags.flag), a checkpoint its JSON keys, the Hugging Face loader config.json's keys.
"""
from __future__ import annotations

import dataclasses
import math
import os
from collections.abc import Callable, Mapping
from typing import Any, TypeVar

from _corvane import nn

from .errors import InputError

Namer = Callable[[str], str]
BYTE_VOCAB = 256
MODEL_FIELDS = ("vocab", "n_ctx", "d", "n_layers", "n_heads")
_UNSIGNED_64 = 2**64  # GPT2Config holds unsigned 64-bit sizes
_SIGNED_64 = 2**63
_SEED_LIMIT = 2**31


def physical_memory() -> int:
    """Bytes of memory of this machine."""
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


def plain(name: str) -> str:
    return name


def is_int(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def check_model(fields: Mapping[str, Any], name: Namer = plain) -> None:
    """InputError unless the five sizes of a GPT2Config are positive integers and the heads divide the width:
    the checks whose failure would otherwise surface deep inside the library."""
    for k in MODEL_FIELDS:
        v = fields.get(k)
        if not isinstance(v, int) or isinstance(v, bool) or v < 1:
            raise InputError(f"{name(k)} must be a positive integer, got {v!r}")
        if v >= _UNSIGNED_64:
            raise InputError(f"{name(k)} {v} is too large")
    if fields["d"] % fields["n_heads"]:
        raise InputError(f"{name('d')} {fields['d']} is not divisible by {name('n_heads')} {fields['n_heads']}")


S = TypeVar("S", "ModelSettings", "TrainSettings")


def _from_dict(cls: type[S], fields: Mapping[str, Any]) -> S:
    names = {f.name for f in dataclasses.fields(cls)}
    if not isinstance(fields, Mapping) or set(fields) != names:
        raise InputError(f"does not list the settings {', '.join(sorted(names))}")
    return cls(**fields)


@dataclasses.dataclass(frozen=True)
class ModelSettings:
    """The sizes of a GPT2Config."""

    vocab: int = BYTE_VOCAB
    n_ctx: int = 128
    d: int = 128
    n_layers: int = 6
    n_heads: int = 4

    def check(self, name: Namer = plain) -> ModelSettings:
        check_model(self.to_dict(), name)
        return self

    def config(self) -> nn.GPT2Config:
        """The GPT2Config, after the checks."""
        self.check()
        c = nn.GPT2Config()
        for k in MODEL_FIELDS:
            setattr(c, k, getattr(self, k))
        return c

    def to_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)

    @classmethod
    def from_dict(cls, fields: Mapping[str, Any]) -> ModelSettings:
        return _from_dict(cls, fields)


@dataclasses.dataclass(frozen=True)
class TrainSettings:
    """The numbers of the training loop. The defaults are those of a fresh `corvane.train` run: about three
    minutes on two cores, in which width 128 with Muon reached the lowest validation loss of those tried."""

    steps: int = 1200
    batch_size: int = 8
    seq_len: int = 128
    lr: float = 1e-3
    min_lr: float = 1e-4
    warmup: int = 30
    weight_decay: float = 0.01
    clip: float = 1.0
    seed: int = 0
    val_fraction: float = 0.1
    eval_batches: int = 4

    def check(self, model: ModelSettings, name: Namer = plain) -> TrainSettings:
        """InputError for settings the loop cannot run with this model, naming the setting."""
        for k in ("steps", "batch_size", "seq_len", "eval_batches"):
            v = getattr(self, k)
            if not is_int(v) or v < 1:
                raise InputError(f"{name(k)} must be a positive integer, got {v!r}")
        for k in ("warmup", "seed"):
            v = getattr(self, k)
            if not is_int(v) or v < 0:
                raise InputError(f"{name(k)} must be a non-negative integer, got {v!r}")
        # The schedule counts steps in 64 bits; layer seeds are 32-bit, and models add offsets to the seed.
        for k, limit in (("steps", _SIGNED_64), ("warmup", _SIGNED_64), ("seed", _SEED_LIMIT)):
            if getattr(self, k) >= limit:
                raise InputError(f"{name(k)} must be below {limit}, got {getattr(self, k)}")
        if self.seq_len > model.n_ctx:
            raise InputError(f"{name('seq_len')} {self.seq_len} is longer than the context "
                             f"{name('n_ctx')} {model.n_ctx}")
        for k, low, strict in (("lr", 0.0, True), ("min_lr", 0.0, False), ("weight_decay", 0.0, False),
                               ("clip", 0.0, False)):
            v = getattr(self, k)
            if not is_number(v) or not math.isfinite(v) or v < low or (strict and v == low):
                raise InputError(f"{name(k)} must be a finite number {'>' if strict else '>='} {low}, got {v!r}")
        v = self.val_fraction
        if not is_number(v) or not 0 < v < 1:
            raise InputError(f"{name('val_fraction')} must lie strictly between 0 and 1, got {v!r}")
        needed, available = self.memory_bytes(model), physical_memory()
        if needed > available:
            raise InputError(f"the run needs about {needed / 2**30:.3g} GiB (the model with {name('n_layers')} "
                             f"{model.n_layers} and {name('d')} {model.d}, a step of {name('batch_size')} "
                             f"{self.batch_size} x {name('seq_len')} {self.seq_len}, {name('eval_batches')} "
                             f"{self.eval_batches}), more than this machine's {available / 2**30:.3g} GiB")
        return self

    def memory_bytes(self, model: ModelSettings) -> int:
        """A rough lower estimate of a run's memory: the parameters with their gradients and two moments,
        one step's activations (logits and their softmax, about 24 d values per token and block, and the
        attention scores), and the validation windows held as id lists. Exact integers: absurd settings
        give absurd numbers rather than overflow."""
        d, L, tokens = model.d, model.n_layers, self.batch_size * self.seq_len
        params = (model.vocab + model.n_ctx) * d + L * 12 * d * d
        activations = tokens * (3 * model.vocab + L * 24 * d) + 2 * L * self.batch_size * model.n_heads * self.seq_len**2
        validation = 2 * 8 * self.eval_batches * tokens
        return 4 * (4 * params + activations) + validation

    def to_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)

    @classmethod
    def from_dict(cls, fields: Mapping[str, Any]) -> TrainSettings:
        return _from_dict(cls, fields)
