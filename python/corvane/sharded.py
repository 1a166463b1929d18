"""Optimizer state sharded over the ranks: each rank keeps the state (AdamW's moments, Muon's momentum) of
its own share of the parameters only, and updates only those; the updated values then travel from each
owner to every other rank. Optimizer memory and update time per rank fall with the number of ranks.

Shares are whole parameters (Muon orthogonalises whole matrices), runs of consecutive parameters of
about equal size. Ranks that all run on one machine hand the updated values over through memory they
share (each owner writes its parameters' values into its region, the others copy them from there);
ranks on several hosts broadcast them. The averaged gradients are needed by the owners only: a
GradientReducer given `owners` writes each mean into the owner's gradient alone (see corvane.overlap). Clipping uses the norm of the whole gradient, gathered
from every rank's share. state_dict gathers the full, unsharded state on rank 0 under the unsharded
optimizer's keys, and load_state_dict hands every rank its share of such a state, so a checkpoint moves
freely between sharded and unsharded runs on any number of ranks.

    opt = sharded_optimizer(model, variant, lr, weight_decay)      # or ShardedOptimizer(...)
    reducer = GradientReducer(model.parameters(), owners=opt.owners)
    for each step:
        opt.zero_grad(); reducer.begin(weight, total); backward(...); reducer.finish()
        opt.clip_grad_norm(max_norm); opt.step()
"""
from __future__ import annotations

import math
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any

import numpy as np

import _corvane

from . import distributed, variants
from .errors import InputError


def owners_by_size(params: Sequence[Any], ranks: int) -> list[int]:
    """The rank owning each parameter: runs of consecutive whole parameters, about equal in size."""
    sizes = [int(np.prod(p.shape)) for p in params]
    total, before, owners = max(1, sum(sizes)), 0, list[int]()
    for s in sizes:
        owners.append(min(ranks - 1, int((before + s / 2) * ranks / total)))
        before += s
    return owners


class ShardedOptimizer:
    """The optimizer `build(keep)` makes, over only the parameters this rank owns.

    params: every parameter of the model, once each; groups: how the unsharded optimizer numbers its
    parameters in its state dict ("<prefix>.<field>.<index>"), a list of (fields, parameters): the
    entries of those fields are numbered over those parameters (AdamW: ("m", "v") over all of them; the
    Muon variant: ("m", "v") over the AdamW-rule group, ("buf",) over the matrices); build(keep): the
    same optimizer over the parameters p with keep(p) true, in the same order. shared_memory: hand the
    updated values over through memory the ranks share (False: by MPI broadcasts); by default where
    every rank runs on this machine and /dev/shm has room for them."""

    def __init__(self, params: Sequence[Any], groups: Sequence[tuple[tuple[str, ...], Sequence[Any]]],
                 build: Callable[[Callable[[Any], bool]], Any], bucket_bytes: int = distributed.BUCKET_BYTES,
                 shared_memory: bool | None = None) -> None:
        self.params = list(params)
        self._comm = distributed.communicator()
        self.rank, size = distributed.rank(), distributed.world_size()
        self.owners = owners_by_size(self.params, size)
        self.owned = [p for p, o in zip(self.params, self.owners) if o == self.rank]
        mine = {id(p) for p in self.owned}
        # For each field: the full index of every local index.
        self._full_index = {field: [i for i, p in enumerate(ps) if id(p) in mine]
                            for fields, ps in groups for field in fields}
        self.local = build(lambda p: id(p) in mine)
        self.bucket_bytes = bucket_bytes
        self._value_flats: list[np.ndarray] = []  # one buffer per bucket of share_values
        # For each rank, where each parameter it owns lies in its region: (index, offset, size).
        self._places: list[list[tuple[int, int, int]]] = [[] for _ in range(size)]
        ends = [0] * size
        for i, (p, o) in enumerate(zip(self.params, self.owners)):
            self._places[o].append((i, ends[o], int(np.prod(p.shape))))
            ends[o] += int(np.prod(p.shape))
        self._shared: distributed.SharedRegions | None = None
        self._shares = 0  # share_values calls through the shared regions so far
        if self._comm is not None and shared_memory is not False:
            node = distributed.node_communicator()
            room = (distributed.SharedRegions.room(node, ends[self.rank]) if node.Get_size() == size
                    else "every rank on one machine")
            if shared_memory and room:
                raise InputError(f"ShardedOptimizer: handing values over through shared memory needs {room}")
            if not room:
                self._shared = distributed.SharedRegions(node, ends[self.rank])

    # ---- what a training loop uses ----

    @property
    def lr(self) -> float:
        return float(self.local.lr)

    @property
    def t(self) -> int:
        return int(self.local.t)

    @t.setter
    def t(self, value: int) -> None:
        self.local.t = value

    def zero_grad(self) -> None:
        _corvane.zero_grad(self.params)

    def clip_grad_norm(self, max_norm: float) -> float:
        """Scales this rank's share of the (averaged) gradients like ops.clip_grad_norm scales the whole
        gradient, by max_norm / norm when the norm of the whole gradient exceeds max_norm; returns that norm."""
        local = _corvane.ops.clip_grad_norm(self.owned, math.inf) if self.owned else 0.0
        square = float(local) ** 2
        if self._comm is not None:
            square = self._comm.allreduce(square)
        norm = np.float32(math.sqrt(square))
        if norm > max_norm and norm > 0:
            factor = np.float32(max_norm) / norm
            for p in self.owned:
                try:
                    p.set_grad(p.grad * factor)
                except RuntimeError:  # no gradient: nothing to scale
                    pass
        return float(norm)

    def step(self) -> None:
        """Updates this rank's parameters, then gives every rank every owner's new values."""
        self.local.step()
        self.share_values()

    def share_values(self) -> None:
        """Every owner's parameter values to every rank (the second half of step)."""
        if self._comm is None:
            return
        if self._shared is not None:
            self._share_through_memory(self._shared)
            return
        from mpi4py import MPI

        buckets = list(self._value_buckets())
        sizes = [sum(int(np.prod(self.params[i].shape)) for i in indices) for _, indices in buckets]
        if [f.size for f in self._value_flats] != sizes:  # kept from step to step: fresh pages cost faults
            self._value_flats = [np.empty(n, dtype=np.float32) for n in sizes]
        pending = []
        for (owner, indices), flat in zip(buckets, self._value_flats):
            if owner == self.rank:
                offset = 0
                for i in indices:
                    v = self.params[i].data.ravel()
                    flat[offset:offset + v.size] = v
                    offset += v.size
            pending.append((owner, indices, flat, self._comm.Ibcast(flat, root=owner)))
        MPI.Request.Waitall([req for *_, req in pending])
        for owner, indices, flat, _ in pending:
            if owner == self.rank:
                continue
            offset = 0
            for i in indices:
                p = self.params[i]
                size = int(np.prod(p.shape))
                p.set_data(flat[offset:offset + size].reshape(p.shape))
                offset += size

    WRITTEN, COPIED = 0, 1  # the shared regions' counters: values written, values copied

    def _share_through_memory(self, shared: distributed.SharedRegions) -> None:
        # An owner rewrites its region only once every rank has copied the values it held.
        shared.wait(self.COPIED, self._shares)
        mine = shared.regions[self.rank]
        for i, at, n in self._places[self.rank]:
            mine[at:at + n] = self.params[i].data.ravel()
        shared.sync()
        shared.counters[self.rank][self.WRITTEN] = self._shares + 1
        shared.wait(self.WRITTEN, self._shares + 1)
        for q, places in enumerate(self._places):
            if q != self.rank:
                for i, at, n in places:
                    self.params[i].set_data(shared.regions[q][at:at + n].reshape(self.params[i].shape))
        self._shares += 1
        shared.counters[self.rank][self.COPIED] = self._shares

    def _value_buckets(self) -> Iterator[tuple[int, list[int]]]:
        group: list[int] = []
        size, owner = 0, 0
        for i, o in enumerate(self.owners):
            if group and (o != owner or size >= self.bucket_bytes):
                yield owner, group
                group, size = [], 0
            group.append(i)
            owner = o
            size += 4 * int(np.prod(self.params[i].shape))
        if group:
            yield owner, group

    def state_floats(self) -> int:
        """Number of floats of optimizer state this rank keeps."""
        return sum(int(np.prod(a.shape)) for a in self.local.state_dict("s").values())

    # ---- checkpoints: the full state, as the unsharded optimizer would have it ----

    def _full_key(self, key: str) -> str:
        """The unsharded optimizer's key of a local state-dict key "<prefix>.<field>.<index>"."""
        head, index = key.rsplit(".", 1)
        return f"{head}.{self._full_index[head.rsplit('.', 1)[1]][int(index)]}"

    def state_dict(self, prefix: str) -> dict[str, Any]:
        """The unsharded optimizer's state dict, on rank 0 (a collective call; other ranks get {})."""
        local: dict[str, Any] = self.local.state_dict(prefix)
        if self._comm is None:
            return local
        full = {self._full_key(key): value for key, value in local.items()}
        parts = self._comm.gather(full, root=0)
        return {k: v for part in parts for k, v in part.items()} if self.rank == 0 else {}

    def gathered(self, prefix: str) -> _Snapshot:
        """The full state gathered now (a collective call), as an object whose state_dict(prefix) returns
        it: what checkpoint.save, called on rank 0 alone, needs."""
        return _Snapshot(self.state_dict(prefix), self.t)

    def load_state_dict(self, state: Mapping[str, Any] | None, prefix: str) -> None:
        """Loads the unsharded optimizer's state dict, given on rank 0 (a collective call: the other ranks
        pass anything, e.g. None); each rank keeps its share. A missing or misshapen entry raises the same
        RuntimeError on every rank, before anything is loaded."""
        if self._comm is None:
            self.local.load_state_dict(state, prefix)
            return
        layout: list[tuple[str, str, tuple[int, ...]]] = []  # (full key, local key, shape) of this rank's entries
        for key, value in self.local.state_dict(prefix).items():
            layout.append((self._full_key(key), key, value.shape))
        layouts = self._comm.gather(layout, root=0)
        error: str | None = None
        parts: list[dict[str, np.ndarray]] | None = None
        if self.rank == 0:
            assert state is not None, "rank 0 gives the state"
            for full_key, _, shape in (entry for entries in layouts for entry in entries):
                if full_key not in state:
                    error = f"load_state_dict: the optimizer state lacks {full_key}"
                elif tuple(np.shape(state[full_key])) != tuple(shape):
                    error = (f"load_state_dict: {full_key} has shape {list(np.shape(state[full_key]))}, "
                             f"not {list(shape)}")
                if error:
                    break
            if error is None:
                parts = [{local: np.asarray(state[full], dtype=np.float32) for full, local, _ in entries}
                         for entries in layouts]
        error = self._comm.bcast(error, root=0)
        if error is not None:
            raise RuntimeError(error)
        self.local.load_state_dict(self._comm.scatter(parts, root=0), prefix)


class _Snapshot:
    def __init__(self, state: dict[str, Any], t: int) -> None:
        self._state, self.t = state, t

    def state_dict(self, prefix: str) -> dict[str, Any]:
        return self._state


def sharded_optimizer(model: Any, variant: variants.VariantLike, lr: float, weight_decay: float,
                      bucket_bytes: int = distributed.BUCKET_BYTES, shared_memory: bool | None = None) -> ShardedOptimizer:
    """The optimizer variants.build_optimizer builds for the variant, sharded over the ranks."""
    v = variant if isinstance(variant, variants.Variant) else variants.Variant.from_dict(variant)
    params = model.parameters()
    if v.optimizer == "adamw":
        groups: list[tuple[tuple[str, ...], Sequence[Any]]] = [(("m", "v"), params)]
    else:
        hidden, rest = variants.split_parameters(model)
        groups = [(("m", "v"), rest), (("buf",), hidden)]
    return ShardedOptimizer(params, groups, lambda keep: variants.build_optimizer(model, v, lr, weight_decay, keep),
                            bucket_bytes, shared_memory)
