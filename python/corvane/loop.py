"""The training step, the evaluation and the progress report that every training command shares
(corvane.train, on one process or data-parallel under mpirun, and each variant of corvane.compare).

One step: zero the gradients, run the model over this rank's sequences, cross_entropy, backward, average
the gradients over the ranks, clip_grad_norm (an infinite bound only measures the norm), then the schedule
and the optimizer. A loss or gradient norm that is not finite stops the run before the optimizer changes
the weights.
"""
from __future__ import annotations

import importlib
import math
import sys
import time
from collections.abc import Callable, Sequence
from typing import Any

import _corvane

from . import distributed
from .variants import Schedule

Batch = tuple[list[int], list[int]]  # (input ids, target ids) of B sequences of T tokens, flat


class Diverged(ArithmeticError):
    """The loss or the gradient norm of a step is not finite."""


class TrainingStep:
    """model, optimizer and schedule of a run, stepped one batch at a time. share: this rank's part of each
    batch (its number of sequences), by which the ranks weight their means."""

    def __init__(self, model: Any, optimizer: Any, schedule: Schedule, seq_len: int, clip: float,
                 share: int = 1) -> None:
        self.model, self.optimizer, self.schedule = model, optimizer, schedule
        self.params: list[_corvane.Variable] = model.parameters()
        self.seq_len, self.clip, self.share = seq_len, clip, share

    def __call__(self, ids: Sequence[int], targets: Sequence[int]) -> float:
        """One optimizer step on the batch; the mean loss over every rank's sequences."""
        self.optimizer.zero_grad()
        loss = _corvane.ops.cross_entropy(self.model(ids, self.seq_len), targets)
        _corvane.backward(loss, retain_graph=False)
        # The mean over the whole batch: each rank's mean weighted by its share of the sequences.
        distributed.all_reduce_gradients(self.params, self.share)
        # An infinite bound only measures the norm, which also exposes NaN weights before they are saved.
        norm = _corvane.ops.clip_grad_norm(self.params, self.clip or math.inf)
        value = distributed.all_reduce_mean(float(loss.data[0, 0]), self.share)
        del loss
        if not (math.isfinite(value) and math.isfinite(norm)):
            raise Diverged(f"loss {value}, gradient norm {norm}")
        self.schedule.step()
        self.optimizer.step()
        return float(value)


def evaluate(model: Any, batches: Sequence[Batch], seq_len: int,
             stop: Callable[[], bool] = lambda: False) -> float | None:
    """Mean cross-entropy over the batches (summed in double precision), or None once stop() turns true."""
    total = 0.0
    with _corvane.no_grad():
        for ids, targets in batches:
            if stop():
                return None
            total += float(_corvane.ops.cross_entropy(model(ids, seq_len), targets).data[0, 0])
    return total / len(batches)


class Progress:
    """A progress bar on stderr (tqdm, when installed and shown) with the loss and a running tokens/s, and
    report lines printed beside it. Silent on every rank but the first."""

    def __init__(self, desc: str, total: int, initial: int = 0, show: bool = True) -> None:
        self.rate: float | None = None
        self.bar: Any = None
        if show and distributed.is_root():
            try:
                tqdm = importlib.import_module("tqdm").tqdm
            except ImportError:
                return
            self.bar = tqdm(total=total, initial=initial, desc=desc, unit="step", dynamic_ncols=True,
                            file=sys.stderr)

    def step(self, loss: float | None = None, tokens: int = 0, seconds: float = 0.0, **info: str) -> None:
        """One step done: loss and tokens/s (an exponential mean over steps) shown with info on the bar."""
        if tokens and seconds > 0:
            speed = tokens / seconds
            self.rate = speed if self.rate is None else 0.9 * self.rate + 0.1 * speed
        if self.bar is None:
            return
        shown = dict(info)
        if loss is not None:
            shown["loss"] = f"{loss:.3f}"
        if self.rate is not None:
            shown["tok_s"] = f"{self.rate:.0f}"
        if shown:
            self.bar.set_postfix(shown, refresh=False)
        self.bar.update(1)

    def label(self, **info: str) -> None:
        if self.bar is not None:
            self.bar.set_postfix(info)

    def report(self, text: str) -> None:
        """A line on stdout (rank 0 only), kept clear of the bar."""
        if not distributed.is_root():
            return
        if self.bar is not None:
            self.bar.write(text, file=sys.stdout)
        else:
            print(text, flush=True)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


class Timer:
    """Seconds spent inside `with timer:` blocks, summed."""

    def __init__(self) -> None:
        self.seconds = 0.0
        self.last = 0.0
        self._start = 0.0

    def __enter__(self) -> Timer:
        self._start = time.perf_counter()
        return self

    def __exit__(self, *exc: object) -> None:
        self.last = time.perf_counter() - self._start
        self.seconds += self.last
