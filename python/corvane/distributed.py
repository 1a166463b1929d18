"""Data-parallel training over MPI: every process (rank) holds the whole model, computes the gradients of
its own share of each batch, and the ranks average them before the optimizer step, so the parameters stay
identical everywhere.

    mpirun -n 2 python -m corvane.train ...      # or any script that calls these functions

all_reduce_gradients averages after backward; corvane.overlap's GradientReducer does it while backward
runs, and corvane.sharded splits the optimizer state over the ranks.

`init()` joins the job that mpirun started; without a launcher (no Open MPI or PMI variables, or a job of
one process) every function here is a cheap no-op and mpi4py is never imported. In a job of several ranks,
an exception that leaves a rank's script ends every rank (the communicator is aborted) instead of leaving
the others waiting in a collective forever.
"""
from __future__ import annotations

import hashlib
import os
import sys
import traceback
from collections.abc import Callable, Iterator, Sequence
from types import TracebackType
from typing import Any

import numpy as np
import numpy.typing as npt

import _corvane

from .errors import InputError
from .extras import require

# Environment variables through which launchers announce the job size: Open MPI, then PMI (MPICH, Intel
# MPI, Slurm's srun) and MVAPICH.
SIZE_VARIABLES = ("OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "MV2_COMM_WORLD_SIZE")
BUCKET_BYTES = 4 << 20  # gradients travel in messages of about this size, not as one per model

_comm: Any = None  # the world communicator once init() has run in a job of several ranks
_node: Any = None  # the ranks of _comm on this rank's machine


class AgreedError(InputError):
    """An input error every rank raises alike at the same point: rank 0 reports it and every rank exits
    with status 2, with no need to abort the job."""


def launched_size() -> int:
    """The number of processes the launcher started, from its environment (1 without a launcher)."""
    for name in SIZE_VARIABLES:
        value = os.environ.get(name, "")
        if value.isdigit() and int(value) > 0:
            return int(value)
    return 1


def init() -> None:
    """Joins the MPI job, sizes this rank's OpenMP team and makes a failing rank end the job. Idempotent;
    a no-op for a single process."""
    global _comm, _node
    if _comm is not None or launched_size() == 1:
        return
    # Only a job of several ranks needs them; both are looked for before MPI starts.
    limits = require("threadpoolctl", "training on several processes").threadpool_limits
    MPI = require("mpi4py.MPI", "training on several processes")

    _comm = MPI.COMM_WORLD
    sys.excepthook = _abort_hook(sys.excepthook)
    _node = _comm.Split_type(MPI.COMM_TYPE_SHARED)
    _size_thread_team(_node, limits)


def rank() -> int:
    return 0 if _comm is None else _comm.Get_rank()


def world_size() -> int:
    return 1 if _comm is None else _comm.Get_size()


def is_root() -> bool:
    return rank() == 0


def communicator() -> Any:
    """The world communicator of a job of several ranks, or None for a single process."""
    return _comm


def node_communicator() -> Any:
    """The ranks of the job on this rank's machine (they can share memory), or None for a single process."""
    return _node


def barrier() -> None:
    if _comm is not None:
        _comm.Barrier()


def allowed_cores() -> set[int]:
    """The cores this process may run on (its affinity: the launcher's binding, a container's cpuset)."""
    return set(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else set(range(os.cpu_count() or 1))


def local_threads(mine: set[int], on_machine: Sequence[set[int]]) -> int:
    """OpenMP threads for a rank allowed on the cores `mine`, given the core sets of every rank on its
    machine (its own included), so that the ranks share the cores without oversubscribing them: an
    explicit OMP_NUM_THREADS wins; otherwise the rank's cores are divided among the ranks that may also
    run on them (all of them when unbound, none but itself when bound to cores of its own)."""
    given = os.environ.get("OMP_NUM_THREADS", "").split(",")[0]
    if given.isdigit() and int(given) > 0:
        return int(given)
    sharing = sum(1 for cores in on_machine if cores & mine)
    return max(1, len(mine) // max(1, sharing))


def _size_thread_team(node: Any, threadpool_limits: Callable[..., Any]) -> None:
    # The native module is already loaded, so OMP_NUM_THREADS is read too late: set the team size through
    # the OpenMP runtime itself (and NumPy's BLAS pool alike).
    mine = allowed_cores()
    threadpool_limits(limits=local_threads(mine, node.allgather(mine)))


def shard(n: int) -> tuple[int, int]:
    """This rank's part [start, stop) of n items split into world_size() near-equal contiguous parts."""
    r, size = rank(), world_size()
    return r * n // size, (r + 1) * n // size


# ---- failures ----

def abort(status: int = 1) -> None:
    """Ends every rank of the job with the exit status."""
    sys.stdout.flush()
    sys.stderr.flush()
    _comm.Abort(status)


Hook = Callable[[type[BaseException], BaseException, "TracebackType | None"], Any]


def _abort_hook(previous: Hook) -> Hook:
    def hook(kind: type[BaseException], value: BaseException, tb: TracebackType | None) -> None:
        previous(kind, value, tb)
        print(f"rank {rank()} of {world_size()} failed; ending every rank", file=sys.stderr)
        abort(1)
    return hook


def aborting_on_failure(main: Callable[[list[str] | None], int], prog: str) -> Callable[[list[str] | None], int]:
    """main wrapped for a job of several ranks: an exception on one rank (an InputError as the line
    "prog: error: rank r: ...", anything else as a traceback) ends every rank; an AgreedError is reported
    once, by rank 0, and every rank exits with status 2. Single process: main unchanged."""
    def run(argv: list[str] | None = None) -> int:
        try:
            status = main(argv)
        except SystemExit as e:  # argparse has printed its message already
            if _comm is None or not e.code:
                raise
            abort(e.code if isinstance(e.code, int) else 1)
        except AgreedError as e:
            if _comm is None:
                raise
            if is_root():
                print(f"{prog}: error: {e}", file=sys.stderr, flush=True)
            barrier()  # the launcher ends the job at the first nonzero exit: rank 0 speaks first
            return 2
        except InputError as e:
            if _comm is None:
                raise
            print(f"{prog}: error: rank {rank()}: {e}", file=sys.stderr)
            abort(2)
        except BaseException:
            if _comm is None:
                raise
            traceback.print_exc()
            print(f"{prog}: rank {rank()} of {world_size()} failed; ending every rank", file=sys.stderr)
            abort(1)
        return status
    return run


def check_agreement(what: str, payload: bytes) -> None:
    """Refuses to go on unless every rank passed equal bytes: the ranks would otherwise compute with
    different models or settings. Every rank raises the same AgreedError, naming the first rank that differs."""
    if _comm is None:
        return
    digests = _comm.allgather(hashlib.sha256(payload).hexdigest())
    for r, d in enumerate(digests):
        if d != digests[0]:
            raise AgreedError(f"rank {r} has another {what} than rank 0 (digest {d[:12]} vs {digests[0][:12]}); "
                             f"every rank must run the same command, corpus and installed version")


def parameter_bytes(model: Any) -> bytes:
    """The model's parameters (state_dict) as bytes in key order, to digest."""
    state = model.state_dict()
    return b"".join(k.encode() + np.ascontiguousarray(state[k]).tobytes() for k in sorted(state))


# ---- collectives ----

def any_rank(flag: bool) -> bool:
    """True on every rank when flag is true on at least one: a decision all ranks take at the same point."""
    if _comm is None:
        return bool(flag)
    from mpi4py import MPI

    return bool(_comm.allreduce(bool(flag), op=MPI.LOR))


def broadcast_object(obj: Any, root: int = 0) -> Any:
    """A picklable object from root to every rank."""
    return obj if _comm is None else _comm.bcast(obj, root=root)


def all_reduce_mean(value: Any, weight: float = 1.0) -> Any:
    """Weighted mean over the ranks of a float (or array of floats), in float64: sum(weight * value) /
    sum(weight). Every rank receives the same result."""
    if _comm is None:
        return value
    from mpi4py import MPI

    local = np.append(np.asarray(value, dtype=np.float64).ravel() * weight, weight)
    total = np.empty_like(local)
    _comm.Allreduce(local, total, op=MPI.SUM)
    mean = total[:-1] / total[-1]
    return float(mean[0]) if np.ndim(value) == 0 else mean.reshape(np.shape(value))


def _broadcast_arrays(arrays: dict[str, Any], root: int) -> dict[str, npt.NDArray[np.float32]]:
    """Arrays (a dict name -> array, same keys and shapes on every rank) with root's values everywhere."""
    out = {}
    for key in sorted(arrays):
        buf = np.ascontiguousarray(arrays[key], dtype=np.float32)
        _comm.Bcast(buf, root=root)
        out[key] = buf
    return out


def broadcast_parameters(model_or_params: Any, root: int = 0) -> None:
    """Gives every rank root's parameter values. A module (anything with state_dict / load_state_dict,
    e.g. nn.GPT2) is overwritten in place. A list of Variables cannot be assigned from Python: it is
    compared with root's instead, and an InputError names the first parameter that differs."""
    if _comm is None:
        return
    if hasattr(model_or_params, "load_state_dict"):
        state = _broadcast_arrays(model_or_params.state_dict(), root)
        if rank() != root:
            model_or_params.load_state_dict(state)
        return
    for i, p in enumerate(model_or_params):
        if not np.array_equal(_broadcast_arrays({"p": p.data}, root)["p"], p.data):
            raise InputError(f"parameter {i} on rank {rank()} differs from rank {root}'s; pass the module to "
                             f"broadcast_parameters to copy root's values")


def broadcast_optimizer(optimizer: Any, prefix: str, root: int = 0) -> None:
    """Gives every rank root's optimizer state (state_dict(prefix) / load_state_dict, and t if present)."""
    if _comm is None:
        return
    state = _broadcast_arrays(optimizer.state_dict(prefix), root)
    if rank() != root:
        optimizer.load_state_dict(state, prefix)
    if hasattr(optimizer, "t"):
        optimizer.t = _comm.bcast(optimizer.t, root=root)


def _buckets(params: Sequence[_corvane.Variable], limit: int) -> Iterator[list[_corvane.Variable]]:
    """Consecutive groups of parameters whose gradients add up to about `limit` bytes each."""
    group: list[_corvane.Variable] = []
    size = 0
    for p in params:
        group.append(p)
        size += 4 * int(np.prod(p.shape))
        if size >= limit:
            yield group
            group, size = [], 0
    if group:
        yield group


def all_reduce_gradients(params: Sequence[_corvane.Variable], weight: float = 1.0,
                         bucket_bytes: int = BUCKET_BYTES) -> None:
    """Replaces each parameter's gradient by the weighted mean over the ranks, sum(weight * grad) /
    sum(weight) (weight: e.g. this rank's share of the batch; equal weights give the plain mean).
    Gradients travel in buckets of about bucket_bytes, all in flight at once; every rank ends with the
    same bits. A parameter without a gradient counts as zeros."""
    if _comm is None:
        return
    from mpi4py import MPI

    scale = np.float32(weight / _comm.allreduce(float(weight), op=MPI.SUM))
    pending = []
    for group in _buckets(params, bucket_bytes):
        flat = np.empty(sum(int(np.prod(p.shape)) for p in group), dtype=np.float32)
        offset = 0
        for p in group:
            g = _grad_or_zeros(p).ravel()
            np.multiply(g, scale, out=flat[offset:offset + g.size])
            offset += g.size
        pending.append((group, flat, _comm.Iallreduce(MPI.IN_PLACE, flat, op=MPI.SUM)))
    MPI.Request.Waitall([req for _, _, req in pending])
    _corvane.zero_grad(params)
    for group, flat, _ in pending:
        offset = 0
        for p in group:
            size = int(np.prod(p.shape))
            p.set_grad(flat[offset:offset + size].reshape(p.shape))
            offset += size


def _grad_or_zeros(p: _corvane.Variable) -> npt.NDArray[np.float32]:
    try:
        return p.grad
    except RuntimeError:  # not populated: the parameter took no part in this rank's loss
        return np.zeros(p.shape, dtype=np.float32)


# ---- memory shared by the ranks of one machine ----

class SharedRegions:
    """A window of memory shared by the ranks of one machine (node: their communicator; every rank
    creates it together): a region of `floats` float32 per rank, which every rank can read, and two
    counters per rank, which only it writes, to say how far it has got. Writers call sync() between the
    data and the counter that announces it, and readers between the counter and the data."""

    HEADER = 128  # bytes before each region: the rank's counters, on a line of their own

    @staticmethod
    def room(node: Any, floats: int) -> str:
        """What the machine lacks to hold such a window (an empty string when nothing): its pages live in
        /dev/shm, and a page past what that file system can hold would kill the process on first touch.
        A collective call; every rank of the node gets the same answer."""
        from mpi4py import MPI

        need = 2 * node.allreduce(SharedRegions.HEADER + 4 * floats, op=MPI.SUM)  # twice: room for others too
        try:
            stat = os.statvfs("/dev/shm")
            free = stat.f_bavail * stat.f_frsize
        except OSError:
            free = 0
        if node.allreduce(free >= need, op=MPI.LAND):
            return ""
        return f"{need / 2 ** 20:.0f} MiB free in /dev/shm"

    def __init__(self, node: Any, floats: int) -> None:
        from mpi4py import MPI

        self.rank, self.ranks = node.Get_rank(), node.Get_size()
        info = MPI.Info.Create()
        info.Set("alloc_shared_noncontig", "true")  # each rank's region on pages of its own
        self._win: Any = MPI.Win.Allocate_shared(self.HEADER + 4 * floats, 1, info, comm=node)
        info.Free()
        self._win.Lock_all(MPI.MODE_NOCHECK)
        self.counters: list[npt.NDArray[np.int64]] = []
        self.regions: list[npt.NDArray[np.float32]] = []
        for q in range(self.ranks):
            buffer: Any = self._win.Shared_query(q)[0]
            memory = np.frombuffer(buffer, dtype=np.uint8)
            self.counters.append(memory[:16].view(np.int64))
            self.regions.append(memory[self.HEADER:].view(np.float32))
        self.counters[self.rank][:] = 0
        node.Barrier()  # every counter zeroed before anyone reads one

    def sync(self) -> None:
        self._win.Sync()

    def reached(self, which: int, count: int) -> bool:
        """Whether counter `which` of every rank has reached count."""
        return all(int(c[which]) >= count for c in self.counters)

    def wait(self, which: int, count: int) -> None:
        while not self.reached(which, count):
            os.sched_yield()
        self._win.Sync()

    def close(self) -> None:
        """Frees the window (a collective call)."""
        if self._win is not None:
            self._win.Unlock_all()
            self._win.Free()
            self._win = None
