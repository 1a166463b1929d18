"""Training variants: the attention mechanism, depth mixing, optimizer and memory trade-off of a run,
and the model, optimizer and schedule they build. A checkpoint records its variant, so resuming and
sampling rebuild the same model; a checkpoint without one is the plain variant (softmax, AdamW).

Variants differ only where they say so: with the defaults the model is nn.GPT2 and the optimizer
AdamW, exactly as before variants existed.
"""
import math

from _corvane import nn

from . import models

DEFAULTS = {"attention": "softmax", "window": 64, "global_tokens": 0, "depth_attention": False,
            "optimizer": "adamw", "muon_lr": 0.02, "checkpoint_blocks": False}
OPTIMIZERS = ("adamw", "muon")
FLAGS = {name: "--" + name.replace("_", "-") for name in DEFAULTS}
# Recomputing blocks changes memory, not numbers: a resumed run may switch it.
SWITCHABLE_ON_RESUME = {"checkpoint_blocks"}


def check(variant):
    """The variant dict, completed with defaults; ValueError naming the flag for anything unknown or
    out of range."""
    unknown = set(variant) - set(DEFAULTS)
    if unknown:
        raise ValueError(f"unknown variant setting {sorted(unknown)[0]!r}")
    v = {**DEFAULTS, **variant}
    models.check_architecture(v["attention"], v["window"], v["global_tokens"])
    if v["optimizer"] not in OPTIMIZERS:
        raise ValueError(f"unknown optimizer {v['optimizer']!r} (choose from {', '.join(OPTIMIZERS)})")
    m = v["muon_lr"]
    if not isinstance(m, (int, float)) or isinstance(m, bool) or not math.isfinite(m) or m <= 0:
        raise ValueError(f"--muon-lr must be a finite number > 0, got {m!r}")
    for name in ("depth_attention", "checkpoint_blocks"):
        if not isinstance(v[name], bool):
            raise ValueError(f"{FLAGS[name]} must be true or false, got {v[name]!r}")
    return v


def resolve(given, stored=None):
    """The variant of a run: the flags given (None where not given) over the defaults for a fresh run,
    or the stored variant of a resumed one, which a differing flag may not change."""
    if stored is None:
        return check({k: val for k, val in given.items() if val is not None})
    stored = check(stored)
    for name, val in given.items():
        if val is None or val == stored[name]:
            continue
        if name not in SWITCHABLE_ON_RESUME:
            raise ValueError(f"{FLAGS[name]} {val} differs from the checkpoint's {stored[name]}; "
                             f"a resumed run keeps the variant it was started with")
        stored[name] = val
    return stored


def describe(variant):
    v = check(variant)
    attention = v["attention"] + (f" (window {v['window']}, {v['global_tokens']} global)"
                                  if v["attention"] == "window" else "")
    parts = [attention, "+depth attention" if v["depth_attention"] else "",
             "AdamW" if v["optimizer"] == "adamw" else f"Muon (lr {v['muon_lr']:g}) + AdamW",
             "checkpointed blocks" if v["checkpoint_blocks"] else ""]
    return ", ".join(p for p in parts if p)


def build_model(config, seed, variant):
    v = check(variant)
    if v["attention"] == "softmax" and not v["depth_attention"]:
        model = nn.GPT2(config, seed)
    else:
        model = models.GPT(config, seed, v["attention"], v["window"], v["global_tokens"], v["depth_attention"])
    model.checkpoint_blocks = v["checkpoint_blocks"]
    return model


def split_parameters(model):
    """(hidden matrices, the rest): the two-dimensional weights inside the blocks go to Muon; the
    embeddings (also the output head, tied), gains, biases and depth queries to AdamW."""
    hidden, rest, seen = [], [], set()
    for name, p in model.named_parameters():
        if id(p) in seen:
            continue
        seen.add(id(p))
        rows, cols = p.shape
        embedding = name.startswith(("wte.", "wpe."))
        (hidden if rows >= 2 and cols >= 2 and not embedding else rest).append(p)
    return hidden, rest


class Hybrid:
    """Muon for the hidden matrices, AdamW for everything else, behind AdamW's interface: step,
    zero_grad, lr and t (AdamW's), state_dict / load_state_dict (AdamW's moments under the prefix,
    Muon's buffers under "muon"). keep(p), if given, limits both to the parameters it accepts."""

    MUON_PREFIX = "muon"

    def __init__(self, model, lr, weight_decay, muon_lr, keep=None):
        hidden, rest = split_parameters(model)
        if keep is not None:
            hidden, rest = [p for p in hidden if keep(p)], [p for p in rest if keep(p)]
        self.adamw = nn.AdamW(rest, lr=lr, weight_decay=weight_decay)
        self.muon = nn.Muon(hidden, lr=muon_lr)

    def zero_grad(self):
        self.adamw.zero_grad()
        self.muon.zero_grad()

    def step(self):
        self.adamw.step()
        self.muon.step()

    @property
    def lr(self):
        return self.adamw.lr

    @property
    def t(self):
        return self.adamw.t

    @t.setter
    def t(self, value):
        self.adamw.t = value

    def state_dict(self, prefix):
        return {**self.adamw.state_dict(prefix), **self.muon.state_dict(self.MUON_PREFIX)}

    def load_state_dict(self, state_dict, prefix):
        self.adamw.load_state_dict(state_dict, prefix)
        self.muon.load_state_dict(state_dict, self.MUON_PREFIX)


def build_optimizer(model, variant, lr, weight_decay):
    v = check(variant)
    if v["optimizer"] == "adamw":
        return nn.AdamW(model.parameters(), lr=lr, weight_decay=weight_decay)
    return Hybrid(model, lr, weight_decay, v["muon_lr"])


class Schedules:
    """One CosineWarmupLR per inner optimizer, Muon's floor scaled like its peak."""

    def __init__(self, hybrid, warmup, total, min_lr):
        ratio = hybrid.muon.lr / hybrid.adamw.lr
        self.parts = [nn.CosineWarmupLR(hybrid.adamw, warmup, total, min_lr),
                      nn.CosineWarmupLR(hybrid.muon, warmup, total, min_lr * ratio)]

    def step(self):
        for s in self.parts:
            s.step()


def build_schedule(optimizer, warmup, total, min_lr):
    if isinstance(optimizer, Hybrid):
        return Schedules(optimizer, warmup, total, min_lr)
    return nn.CosineWarmupLR(optimizer, warmup, total, min_lr)
