"""Training variants: the attention mechanism, depth mixing, optimizer and memory trade-off of a run,
and the model, optimizer and schedule they build. A checkpoint records its variant, so resuming and
sampling rebuild the same model; a checkpoint without one is the plain variant (softmax, AdamW).

Variants differ only where they say so: with the defaults the model is nn.GPT2 and the optimizer
AdamW, exactly as before variants existed.
"""
from __future__ import annotations

import dataclasses
import math
from collections.abc import Mapping
from typing import Any, Protocol, Union

from _corvane import Variable, nn

from . import models

OPTIMIZERS = ("adamw", "muon")
# Recomputing blocks changes memory, not numbers: a resumed run may switch it.
SWITCHABLE_ON_RESUME = {"checkpoint_blocks"}


def _flag(name: str) -> str:
    return "--" + name.replace("_", "-")


@dataclasses.dataclass(frozen=True)
class Variant:
    """A run's variant; constructing one checks it (ValueError naming the flag)."""

    attention: str = "softmax"
    window: int = 64
    global_tokens: int = 0
    depth_attention: bool = False
    optimizer: str = "adamw"
    muon_lr: float = 0.02
    checkpoint_blocks: bool = False

    def __post_init__(self) -> None:
        models.check_architecture(self.attention, self.window, self.global_tokens)
        if self.optimizer not in OPTIMIZERS:
            raise ValueError(f"unknown optimizer {self.optimizer!r} (choose from {', '.join(OPTIMIZERS)})")
        m = self.muon_lr
        if not isinstance(m, (int, float)) or isinstance(m, bool) or not math.isfinite(m) or m <= 0:
            raise ValueError(f"--muon-lr must be a finite number > 0, got {m!r}")
        for name in ("depth_attention", "checkpoint_blocks"):
            if not isinstance(getattr(self, name), bool):
                raise ValueError(f"{_flag(name)} must be true or false, got {getattr(self, name)!r}")

    @classmethod
    def from_dict(cls, fields: Mapping[str, Any]) -> Variant:
        """The variant of a dict as checkpoint.json stores it; missing settings take their defaults."""
        unknown = set(fields) - set(DEFAULTS)
        if unknown:
            raise ValueError(f"unknown variant setting {sorted(unknown)[0]!r}")
        return cls(**fields)

    def to_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)

    def describe(self) -> str:
        attention = self.attention + (f" (window {self.window}, {self.global_tokens} global)"
                                      if self.attention == "window" else "")
        parts = [attention, "+depth attention" if self.depth_attention else "",
                 "AdamW" if self.optimizer == "adamw" else f"Muon (lr {self.muon_lr:g}) + AdamW",
                 "checkpointed blocks" if self.checkpoint_blocks else ""]
        return ", ".join(p for p in parts if p)


DEFAULTS: dict[str, Any] = dataclasses.asdict(Variant())
FLAGS = {name: _flag(name) for name in DEFAULTS}
VariantLike = Union[Variant, Mapping[str, Any]]


def _variant(variant: VariantLike) -> Variant:
    return variant if isinstance(variant, Variant) else Variant.from_dict(variant)


def check(variant: Mapping[str, Any]) -> dict[str, Any]:
    """The variant dict, completed with defaults; ValueError naming the flag for anything unknown or
    out of range."""
    return Variant.from_dict(variant).to_dict()


def resolve(given: Mapping[str, Any], stored: VariantLike | None = None) -> Variant:
    """The variant of a run: the flags given (None where not given) over the defaults for a fresh run,
    or the stored variant of a resumed one, which a differing flag may not change."""
    if stored is None:
        return Variant.from_dict({k: val for k, val in given.items() if val is not None})
    kept = _variant(stored)
    for name, val in given.items():
        if val is None or val == getattr(kept, name):
            continue
        if name not in SWITCHABLE_ON_RESUME:
            raise ValueError(f"{FLAGS[name]} {val} differs from the checkpoint's {getattr(kept, name)}; "
                             f"a resumed run keeps the variant it was started with")
        kept = dataclasses.replace(kept, **{name: val})
    return kept


def describe(variant: VariantLike) -> str:
    return _variant(variant).describe()


def build_model(config: nn.GPT2Config, seed: int, variant: VariantLike) -> nn.Module:
    v = _variant(variant)
    model: nn.Module
    if v.attention == "softmax" and not v.depth_attention:
        model = nn.GPT2(config, seed)
    else:
        model = models.GPT(config, seed, v.attention, v.window, v.global_tokens, v.depth_attention)
    model.checkpoint_blocks = v.checkpoint_blocks
    return model


def split_parameters(model: nn.Module) -> tuple[list[Variable], list[Variable]]:
    """(hidden matrices, the rest): the two-dimensional weights inside the blocks go to Muon; the
    embeddings (also the output head, tied), gains, biases and depth queries to AdamW."""
    hidden: list[Variable] = []
    rest: list[Variable] = []
    seen: set[int] = set()
    for name, p in model.named_parameters():
        if id(p) in seen:
            continue
        seen.add(id(p))
        rows, cols = p.shape
        embedding = name.startswith(("wte.", "wpe."))
        (hidden if rows >= 2 and cols >= 2 and not embedding else rest).append(p)
    return hidden, rest


Optimizer = Union[nn.AdamW, nn.Muon]


class Schedule(Protocol):
    """What the training loop needs of a learning-rate schedule: its step, and its state for checkpoints."""

    def step(self) -> None: ...
    def state_dict(self) -> dict[str, Any]: ...
    def load_state_dict(self, state_dict: dict[str, Any]) -> None: ...


def build_optimizer(model: nn.Module, variant: VariantLike, lr: float, weight_decay: float) -> Optimizer:
    """AdamW over every parameter, or for the Muon variant one Muon with two groups: the embeddings, gains
    and biases first, updated by AdamW's rule (lr, weight_decay), then the hidden matrices (muon_lr). The
    first group's lr is the run's lr, and a schedule's floor scales to each group like its peak."""
    v = _variant(variant)
    if v.optimizer == "adamw":
        return nn.AdamW(model.parameters(), lr=lr, weight_decay=weight_decay)
    hidden, rest = split_parameters(model)
    return nn.Muon([{"params": rest, "use_muon": False, "lr": lr, "weight_decay": weight_decay},
                    {"params": hidden, "lr": v.muon_lr}])


def build_schedule(optimizer: Optimizer, warmup: int, total: int, min_lr: float) -> nn.CosineWarmupLR:
    """Linear warm-up, then a cosine decay of every group's lr to min_lr scaled by the group's peak over the
    first group's."""
    return nn.CosineWarmupLR(optimizer, warmup, total, min_lr)
