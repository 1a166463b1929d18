"""Gradient averaging that runs while backward still runs.

A GradientReducer sets a hook on every parameter that the backward pass calls once the parameter's
gradient is final (Variable.set_grad_ready_hook; inside a checkpointed block, the block's own nested
pass calls it). Parameters are grouped into buckets of about `bucket_bytes`, in the order their gradients
become final, which is roughly the reverse of the order the forward pass uses them; a bucket whose
gradients are all final is sent at once with a non-blocking all-reduce, so the transfer overlaps the
rest of the backward pass, and its mean is written into the gradients as soon as it has arrived. With
owners (see corvane.sharded) only the rank that owns a parameter's optimizer state takes its mean. Open
MPI advances non-blocking collectives only inside MPI calls, so every hook also tests the outstanding
requests.

    reducer = GradientReducer(model.parameters())
    for each step:
        opt.zero_grad()
        reducer.begin(weight, total)        # this rank's share of the batch, and the whole batch
        backward(loss(...), retain_graph=False)
        reducer.finish()                   # every gradient is now the weighted mean over the ranks
        clip, opt.step()

Every rank must start the same collectives in the same order, whatever order its own hooks fire in:
buckets are fixed before a step and sent strictly in bucket order (a bucket that is ready early waits for
the ones before it). The first step's bucket order is the parameters' reversed; after it, rank 0's
observed order is shared and the buckets are rebuilt from it. A parameter whose gradient grows after it
was announced (one used both inside and outside a checkpointed block, say) is averaged again in
finish() from its complete gradient, and from then on waits for finish(). Without a launcher (one
process) begin and finish do nothing and no hook is set.
"""
from __future__ import annotations

import weakref
from collections.abc import Callable, Collection, Sequence
from typing import Any

import numpy as np

from . import distributed


def _size(p: Any) -> int:
    return int(np.prod(p.shape))


def _grad_or_zeros(p: Any) -> np.ndarray:
    try:
        grad: np.ndarray = p.grad
        return grad
    except RuntimeError:  # not populated: the parameter took no part in this rank's loss
        return np.zeros(p.shape, dtype=np.float32)


def _hook(reducer: GradientReducer, index: int) -> Callable[[], None]:
    # A weak reference: the parameter holds the hook, and the reducer holds the parameters.
    ref = weakref.ref(reducer)

    def ready() -> None:
        r = ref()
        if r is not None:
            r._ready(index)
    return ready


class _Bucket:
    def __init__(self, indices: list[int], owner: int | None) -> None:
        self.indices = indices  # parameter indices, in the order they are packed
        self.owner = owner      # the rank that takes the mean, or None: every rank
        self.flat: np.ndarray | None = None  # this rank's weighted gradients, as sent
        self.mean: np.ndarray | None = None  # their sum over the ranks
        self.request: Any = None
        self.written = False    # its mean is in the gradients


class GradientReducer:
    """Averages the gradients of params over the ranks during backward. owners, if given, lists for each
    parameter the rank that alone needs its mean (the others keep their own gradient); otherwise every
    rank receives every mean. overlap=False sends every bucket in finish(), after backward."""

    def __init__(self, params: Sequence[Any], owners: Sequence[int] | None = None, overlap: bool = True,
                 bucket_bytes: int = distributed.BUCKET_BYTES) -> None:
        self.params = list(params)
        self.owners = None if owners is None else list(owners)
        self.overlap = overlap
        self.bucket_bytes = bucket_bytes
        self._comm = distributed.communicator()
        self._learned = False
        self._deferred: set[int] = set()  # parameters announced more than once in a pass: sent in finish()
        self._active = False
        self._buckets = self._plan(list(reversed(range(len(self.params)))))
        if self._comm is not None and overlap:
            for i, p in enumerate(self.params):
                p.set_grad_ready_hook(_hook(self, i))

    def close(self) -> None:
        """Removes the hooks from the parameters (a reducer that goes away does so itself)."""
        if self._comm is not None and self.overlap:
            for p in self.params:
                p.set_grad_ready_hook(None)

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001 - at interpreter exit the module may be half gone
            pass

    def _plan(self, order: Sequence[int]) -> list[_Bucket]:
        """Buckets over parameter indices in order: consecutive parameters of one owner, up to about
        bucket_bytes each."""
        buckets: list[_Bucket] = []
        group: list[int] = []
        size, owner = 0, None
        for i in order:
            mine = None if self.owners is None else self.owners[i]
            if group and (size >= self.bucket_bytes or mine != owner):
                buckets.append(_Bucket(group, owner))
                group, size = [], 0
            group.append(i)
            owner = mine
            size += 4 * _size(self.params[i])
        if group:
            buckets.append(_Bucket(group, owner))
        self._bucket_of = {i: k for k, b in enumerate(buckets) for i in b.indices}
        return buckets

    def begin(self, weight: float = 1.0, total: float | None = None) -> None:
        """Arms the reducer for one backward pass. The mean is weighted: sum(weight * grad) / total, where
        total is the sum of every rank's weight (computed here, one small collective, when not given)."""
        if self._comm is None:
            return
        from mpi4py import MPI

        if total is None:
            total = self._comm.allreduce(float(weight), op=MPI.SUM)
        self._scale = np.float32(weight / total)
        self._is_ready = [False] * len(self.params)
        self._announced: list[int] = []  # first announcements, in order
        self._times = [0] * len(self.params)
        self._late: set[int] = set()
        self._overwritten: set[int] = set()  # parameters whose gradient holds a mean already
        self._next = 0
        self._active = True

    def _ready(self, i: int) -> None:
        if not self._active:
            return
        self._times[i] += 1
        if self._times[i] == 1:
            self._announced.append(i)
        elif self._bucket_of[i] < self._next:
            self._late.add(i)  # its bucket left with part of its gradient: averaged again in finish()
        if i not in self._deferred:
            self._is_ready[i] = True
            self._send_ready()
        self._progress()

    def _send_ready(self) -> None:
        while self._next < len(self._buckets) and all(self._is_ready[i] for i in self._buckets[self._next].indices):
            self._send(self._buckets[self._next])
            self._next += 1

    def _send(self, bucket: _Bucket, contributions: Sequence[np.ndarray] | None = None) -> None:
        """Packs this rank's weighted gradients of the bucket (or the given arrays) and starts their sum."""
        from mpi4py import MPI

        if bucket.flat is None:  # kept from step to step: fresh pages would be faulted in every time
            size = sum(_size(self.params[i]) for i in bucket.indices)
            bucket.flat, bucket.mean = np.empty(size, dtype=np.float32), np.empty(size, dtype=np.float32)
        offset = 0
        for k, i in enumerate(bucket.indices):
            size = _size(self.params[i])
            if contributions is None:
                self.params[i].scaled_grad_into(bucket.flat[offset:offset + size], self._scale)
            else:
                bucket.flat[offset:offset + size] = contributions[k].ravel()
            offset += size
        # An owned bucket travels by all-reduce too: Open MPI's non-blocking reduce to one rank left seconds
        # of a step's transfers to finish after backward here, driven by the hooks' tests alone, where the
        # all-reduce was done (and between two ranks it moves the same bytes each way). The sum goes to a
        # buffer of its own: this rank's share stays, for a gradient that grows after it left.
        bucket.request = self._comm.Iallreduce(bucket.flat, bucket.mean, op=MPI.SUM)

    def _slice(self, bucket: _Bucket, i: int, which: np.ndarray) -> np.ndarray:
        offset = 0
        for j in bucket.indices:
            if j == i:
                return which[offset:offset + _size(self.params[i])].reshape(self.params[i].shape)
            offset += _size(self.params[j])
        raise KeyError(i)

    def _progress(self) -> None:
        """Advances the buckets in flight. Once the buckets follow the observed order, a bucket whose mean
        has arrived is written into every rank's gradients at once, while backward goes on; with owners,
        the owner writes its share in finish()."""
        from mpi4py import MPI

        flying = [b for b in self._buckets[:self._next] if not b.written]
        if not (self._learned and self.owners is None):
            if flying:
                MPI.Request.Testall([b.request for b in flying])
            return
        for b in flying:
            if b.request.Test():
                self._write(b, skip=self._late)

    def _write(self, bucket: _Bucket, skip: Collection[int] = ()) -> None:
        if bucket.owner is None or bucket.owner == self._comm.Get_rank():
            offset = 0
            for i in bucket.indices:
                p = self.params[i]
                size = _size(p)
                if i not in skip:
                    assert bucket.mean is not None
                    p.set_grad(bucket.mean[offset:offset + size].reshape(p.shape))
                    self._overwritten.add(i)
                offset += size
        bucket.written = True

    def finish(self) -> None:
        """After backward: sends what is left, waits for every bucket and writes the means into the
        gradients (on every rank, or on each parameter's owner)."""
        if self._comm is None:
            return
        from mpi4py import MPI

        self._active = False
        self._is_ready = [True] * len(self.params)
        self._send_ready()
        MPI.Request.Waitall([b.request for b in self._buckets])
        # The ranks agree on the parameters whose bucket left before their gradient was complete, and
        # average their whole weighted gradients again: the share that left plus what came after it (on a
        # rank that wrote the first mean back already, the gradient now holds that mean plus the rest).
        late = sorted(set().union(*self._comm.allgather(self._late)))
        whole = []
        for i in late:
            b = self._buckets[self._bucket_of[i]]
            now = _grad_or_zeros(self.params[i])
            assert b.flat is not None and b.mean is not None
            sent, mean = self._slice(b, i, b.flat), self._slice(b, i, b.mean)
            whole.append(sent + (now - mean) * self._scale if i in self._overwritten else now * self._scale)
        for b in self._buckets:
            if not b.written:
                self._write(b, skip=late)
        again = [_Bucket([i], None if self.owners is None else self.owners[i]) for i in late]
        for b, contribution in zip(again, whole):
            self._send(b, [contribution])
        MPI.Request.Waitall([b.request for b in again])
        for b in again:
            self._write(b)
        for b in self._buckets:
            b.request, b.written = None, False
        if not self._learned:
            self._learn()

    def _learn(self) -> None:
        """After the first pass: buckets in the order rank 0 saw the gradients become final."""
        announced, times = self._comm.bcast((self._announced, self._times), root=0)
        self._deferred = {i for i, n in enumerate(times) if n > 1}
        order = [i for i in announced if i not in self._deferred]
        seen = set(order)
        order += [i for i in reversed(range(len(self.params))) if i not in seen]
        self._buckets = self._plan(order)
        self._learned = True
