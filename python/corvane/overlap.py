"""Gradient averaging that runs while backward still runs.

A GradientReducer sets a hook on every parameter that the backward pass calls once the parameter's
gradient is final (Variable.set_grad_ready_hook; inside a checkpointed block, the block's own nested
pass calls it). Parameters are grouped into buckets of about `bucket_bytes`, in the order their gradients
become final, which is roughly the reverse of the order the forward pass uses them; a bucket whose
gradients are all final is sent at once, so its sum overlaps the rest of the backward pass, and its mean
is written into the gradients as soon as it is complete. With owners (see corvane.sharded) only the
rank that owns a parameter's optimizer state takes its mean.

Buckets travel one of two ways:
- Ranks that all run on one machine sum through memory they share (an MPI shared window): each packs
  its weighted gradients into its own region, and once every rank has packed a bucket, each sums its
  own part of it (a 1/n-th, or the whole bucket for its owner) straight into its gradients and into its
  region, from which the other ranks copy that part. No message is copied through the MPI library, and
  each rank packs, sums and copies back only what the others need or give.
- Otherwise (ranks on several hosts) each bucket is summed by a non-blocking MPI all-reduce. Open MPI
  advances non-blocking collectives only inside MPI calls, so every hook also tests the outstanding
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
finish() from what it gained since it was sent, and from then on waits for finish(). Without a launcher
(one process) begin and finish do nothing and no hook is set.
"""
from __future__ import annotations

import os
import weakref
from collections.abc import Callable, Collection, Sequence
from typing import Any

import numpy as np

from . import distributed
from .errors import InputError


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
        self.written = False    # its mean is in the gradients
        # Filled in by the transport: its own per-bucket data, and whether this step's sum is complete.
        self.data: Any = None
        self.done = False


# A run of a parameter's elements inside a bucket: (parameter index, first element in the parameter,
# first element in the bucket, length).
Run = tuple[int, int, int, int]


def _runs(params: Sequence[Any], indices: Sequence[int], start: int, stop: int) -> list[Run]:
    """The runs of the parameters packed in order (indices) that lie in the bucket's elements [start, stop)."""
    runs, offset = [], 0
    for i in indices:
        size = _size(params[i])
        lo, hi = max(start, offset), min(stop, offset + size)
        if lo < hi:
            runs.append((i, lo - offset, lo, hi - lo))
        offset += size
    return runs


class _Messages:
    """Sums each bucket with a non-blocking MPI all-reduce: the way across hosts."""

    def __init__(self, comm: Any, params: Sequence[Any]) -> None:
        self.comm, self.params, self.rank = comm, params, comm.Get_rank()

    def plan(self, buckets: Sequence[_Bucket]) -> None:
        for b in buckets:
            size = sum(_size(self.params[i]) for i in b.indices)
            b.data = _MessageBucket(size)

    def send(self, bucket: _Bucket, scale: np.float32) -> None:
        from mpi4py import MPI

        data: _MessageBucket = bucket.data
        offset = 0
        for i in bucket.indices:
            size = _size(self.params[i])
            self.params[i].scaled_grad_into(data.sent[offset:offset + size], scale)
            offset += size
        # An owned bucket travels by all-reduce too: Open MPI's non-blocking reduce to one rank left seconds
        # of a step's transfers to finish after backward here, driven by the hooks' tests alone, where the
        # all-reduce was done (and between two ranks it moves the same bytes each way). The sum goes to a
        # buffer of its own: this rank's share stays, for a gradient that grows after it left.
        data.request = self.comm.Iallreduce(data.sent, data.total, op=MPI.SUM)

    def test(self, flying: Sequence[_Bucket], each: bool) -> None:
        """Drives the sums in flight; with each, marks those complete (else one test for them all)."""
        from mpi4py import MPI

        if each:
            for b in flying:
                b.done = b.done or b.data.request.Test()
        elif flying:
            MPI.Request.Testall([b.data.request for b in flying])

    def wait(self, buckets: Sequence[_Bucket]) -> None:
        from mpi4py import MPI

        MPI.Request.Waitall([b.data.request for b in buckets])
        for b in buckets:
            b.done = True

    def write(self, bucket: _Bucket, skip: Collection[int]) -> list[int]:
        """Writes the bucket's means into this rank's gradients; returns the parameters overwritten."""
        written = []
        if bucket.owner is None or bucket.owner == self.rank:
            total = bucket.data.total
            offset = 0
            for i in bucket.indices:
                p = self.params[i]
                size = _size(p)
                if i not in skip:
                    p.set_grad(total[offset:offset + size].reshape(p.shape))
                    written.append(i)
                offset += size
        return written

    def end_step(self, buckets: Sequence[_Bucket]) -> None:
        for b in buckets:
            b.data.request, b.done = None, False

    def sent_and_sum(self, bucket: _Bucket, i: int, overwritten: bool) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Parameter i's elements as this rank sent them, their sum over the ranks, and which of them
        hold that sum in this rank's gradient (written before the gradient grew)."""
        at = sum(_size(self.params[j]) for j in bucket.indices[:bucket.indices.index(i)])
        n = _size(self.params[i])
        data: _MessageBucket = bucket.data
        return data.sent[at:at + n], data.total[at:at + n], np.full(n, overwritten)


class _MessageBucket:
    def __init__(self, size: int) -> None:
        # Kept from step to step: fresh pages would be faulted in every time.
        self.sent = np.empty(size, dtype=np.float32)   # this rank's weighted gradients
        self.total = np.empty(size, dtype=np.float32)  # their sum over the ranks
        self.request: Any = None


class _SharedMemory:
    """Sums buckets through a window of memory shared by the ranks of one machine.

    Each rank's region of the window holds, for every bucket, the bucket's elements: the parts that other
    ranks sum hold this rank's weighted gradients, and its own part holds the sum it computed. The
    ranks' two counters order the work: the number of buckets each has packed and the number it has
    summed, counted over every step, so that a rank only reads a part once every rank has written it."""

    PACKED, SUMMED = 0, 1

    def __init__(self, node: Any, params: Sequence[Any]) -> None:
        self.params, self.rank, self.ranks = params, node.Get_rank(), node.Get_size()
        self.shared = distributed.SharedRegions(node, sum(_size(p) for p in params))
        self.regions = self.shared.regions
        self._base = 0  # buckets of the earlier steps

    def close(self) -> None:
        self.shared.close()

    def plan(self, buckets: Sequence[_Bucket]) -> None:
        """Places the buckets in the regions and splits each into the ranks' parts: runs of parameters."""
        offset = 0
        for k, b in enumerate(buckets):
            size = sum(_size(self.params[i]) for i in b.indices)
            if b.owner is None:
                bounds = [(q * size // self.ranks, (q + 1) * size // self.ranks) for q in range(self.ranks)]
            else:
                bounds = [(0, size) if q == b.owner else (0, 0) for q in range(self.ranks)]
            parts = [[(i, s, offset + at, n) for i, s, at, n in _runs(self.params, b.indices, lo, hi)]
                     for lo, hi in bounds]
            b.data = _SharedBucket(k + 1, parts)
            offset += size

    def send(self, bucket: _Bucket, scale: np.float32) -> None:
        data: _SharedBucket = bucket.data
        data.scale = scale
        mine = self.regions[self.rank]
        for q, runs in enumerate(data.parts):
            if q != self.rank:
                for i, s, at, n in runs:
                    self.params[i].grad_part_into(s, mine[at:at + n], scale)
        self.shared.sync()  # the data before the counter that announces it
        self.shared.counters[self.rank][self.PACKED] = self._base + data.number

    def _sum(self, data: _SharedBucket) -> None:
        """This rank's part of the bucket: every rank's contribution added in rank order, into this rank's
        gradient and region."""
        self.shared.sync()
        for i, s, at, n in data.parts[self.rank]:
            parts = [None if q == self.rank else region[at:at + n] for q, region in enumerate(self.regions)]
            self.params[i].sum_into_grad(s, parts, data.scale, self.regions[self.rank][at:at + n])
        self.shared.sync()
        data.summed = True
        self.shared.counters[self.rank][self.SUMMED] = self._base + data.number

    def _advance(self, bucket: _Bucket) -> None:
        data: _SharedBucket = bucket.data
        number = self._base + data.number
        if not data.summed and self.shared.reached(self.PACKED, number):
            self._sum(data)
        if data.summed and not bucket.done and self.shared.reached(self.SUMMED, number):
            self.shared.sync()
            bucket.done = True

    def test(self, flying: Sequence[_Bucket], each: bool) -> None:
        for b in flying:
            self._advance(b)
            if not b.data.summed:  # not packed by every rank yet, nor are the buckets after it
                break

    def wait(self, buckets: Sequence[_Bucket]) -> None:
        for b in buckets:
            while not b.done:
                self._advance(b)
                if not b.done:
                    os.sched_yield()

    def write(self, bucket: _Bucket, skip: Collection[int]) -> list[int]:
        """Copies the parts the other ranks summed into this rank's gradients (its own part is there
        already; with an owner, only the owner needs the sum and it summed it all)."""
        if bucket.owner is not None:
            return []
        data: _SharedBucket = bucket.data
        written = set()
        for q, runs in enumerate(data.parts):
            if q != self.rank:
                for i, s, at, n in runs:
                    if i not in skip:
                        self.params[i].sum_into_grad(s, [self.regions[q][at:at + n]])
                        written.add(i)
        return sorted(written)

    def end_step(self, buckets: Sequence[_Bucket]) -> None:
        # A rank packs a bucket into its region again only once every rank has read it: every rank's sums
        # of this step are complete.
        self._base += len(buckets)
        self.shared.wait(self.SUMMED, self._base)
        for b in buckets:
            b.data.summed, b.done = False, False

    def sent_and_sum(self, bucket: _Bucket, i: int, overwritten: bool) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """As _Messages.sent_and_sum. This rank's own part was summed in place (so it holds the sum);
        the other parts, if overwritten; where the sum was written this rank's contribution is not kept
        (NaN)."""
        size = _size(self.params[i])
        sent, total, held = np.full(size, np.nan, np.float32), np.empty(size, np.float32), np.empty(size, bool)
        for q, runs in enumerate(bucket.data.parts):
            for j, s, at, n in runs:
                if j == i:
                    total[s:s + n] = self.regions[q][at:at + n]
                    held[s:s + n] = q == self.rank or (overwritten and bucket.owner is None)
                    if q != self.rank:
                        sent[s:s + n] = self.regions[self.rank][at:at + n]
        return sent, total, held


class _SharedBucket:
    def __init__(self, number: int, parts: list[list[Run]]) -> None:
        self.number = number  # its place in the step's order, from 1
        self.parts = parts    # for each rank, the runs it sums
        self.scale = np.float32(1)
        self.summed = False


class GradientReducer:
    """Averages the gradients of params over the ranks during backward. owners, if given, lists for each
    parameter the rank that alone needs its mean (the others keep their own gradient); otherwise every
    rank receives every mean. overlap=False sends every bucket in finish(), after backward.
    shared_memory: sum through memory the ranks share (they must all run on one machine, with room in
    /dev/shm for twice the gradients of every rank) or through MPI messages; by default, shared memory
    where it can be had. close() frees that memory."""

    def __init__(self, params: Sequence[Any], owners: Sequence[int] | None = None, overlap: bool = True,
                 bucket_bytes: int = distributed.BUCKET_BYTES, shared_memory: bool | None = None) -> None:
        self.params = list(params)
        self.owners = None if owners is None else list(owners)
        self.overlap = overlap
        self.bucket_bytes = bucket_bytes
        self._comm = distributed.communicator()
        self._learned = False
        self._deferred: set[int] = set()  # parameters announced more than once in a pass: sent in finish()
        self._active = False
        self._transport: Any = None
        if self._comm is not None:
            node = distributed.node_communicator()
            if shared_memory is not False and node.Get_size() == self._comm.Get_size():
                room = distributed.SharedRegions.room(node, sum(_size(p) for p in self.params))
            else:
                room = "every rank on one machine"
            if shared_memory and room:
                raise InputError(f"GradientReducer: summing through shared memory needs {room}")
            self._transport = (_Messages(self._comm, self.params) if room else _SharedMemory(node, self.params))
        self._buckets = self._plan(list(reversed(range(len(self.params)))))
        if self._comm is not None and overlap:
            for i, p in enumerate(self.params):
                p.set_grad_ready_hook(_hook(self, i))

    @property
    def shared_memory(self) -> bool:
        """Whether the buckets are summed through shared memory."""
        return isinstance(self._transport, _SharedMemory)

    def close(self) -> None:
        """Removes the hooks from the parameters (a reducer that goes away does so itself) and frees the
        shared memory; a collective call when the reducer sums through shared memory."""
        if self._comm is not None and self.overlap:
            for p in self.params:
                p.set_grad_ready_hook(None)
        if isinstance(self._transport, _SharedMemory):
            self._transport.close()

    def __del__(self) -> None:
        try:
            if self._comm is not None and self.overlap:
                for p in self.params:
                    p.set_grad_ready_hook(None)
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
        if self._transport is not None:
            self._transport.plan(buckets)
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
            self._transport.send(self._buckets[self._next], self._scale)
            self._next += 1

    def _progress(self) -> None:
        """Advances the buckets in flight. Once the buckets follow the observed order, a bucket whose mean
        is complete is written into every rank's gradients at once, while backward goes on; with owners,
        the owner writes its share in finish()."""
        flying = [b for b in self._buckets[:self._next] if not b.written]
        writing = self._learned and self.owners is None
        self._transport.test(flying, writing)
        if writing:
            for b in flying:
                if b.done:
                    self._write(b, skip=self._late)

    def _write(self, bucket: _Bucket, skip: Collection[int] = ()) -> None:
        self._overwritten.update(self._transport.write(bucket, skip))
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
        self._transport.wait(self._buckets)
        # The ranks agree on the parameters whose bucket left before their gradient was complete. Each
        # rank's contribution to them is what it sent plus what its gradient gained since (on a rank whose
        # gradient holds the first mean already, that is its gradient minus that mean); the gains are
        # summed over the ranks and added to the first mean.
        late = sorted(set().union(*self._comm.allgather(self._late)))
        gains = []
        for i in late:
            b = self._buckets[self._bucket_of[i]]
            now = _grad_or_zeros(self.params[i]).ravel()
            sent, total, held = self._transport.sent_and_sum(b, i, i in self._overwritten)
            gains.append((b, total, np.where(held, (now - total) * self._scale, now * self._scale - sent)))
        for b in self._buckets:
            if not b.written:
                self._write(b, skip=late)
        for i, (b, total, gain) in zip(late, gains):
            summed = np.empty_like(gain)
            self._comm.Allreduce(gain, summed, op=MPI.SUM)
            if b.owner is None or b.owner == self._comm.Get_rank():
                self.params[i].set_grad((total + summed).reshape(self.params[i].shape))
        self._transport.end_step(self._buckets)
        for b in self._buckets:
            b.written = False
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
