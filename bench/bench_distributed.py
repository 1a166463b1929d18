"""Data-parallel scaling: tokens per second of the bench GPT's training step (vocab 256, n_ctx 256, d 384,
6 layers, 6 heads; 8 sequences of 256 tokens per step; AdamW) in one process of one thread against two MPI
ranks of one thread each on this machine, each rank computing 4 of the 8 sequences. The gradients are
averaged by corvane.overlap's GradientReducer, as the training command does: buckets travel while
backward runs ("overlap"), or all after it ("after", the way before overlap existed); both sum through
the memory the ranks share, and "messages" is "overlap" with every bucket summed by an MPI all-reduce
instead (the way across hosts).

Printed, each a median over the steps of every round, rounds alternating the sides:
- tokens/s of 1 rank and of 2 ranks, and their ratio (2.0 would be perfect);
- exposed communication: the time from the end of backward to the start of the optimizer step on 2
  ranks, beyond what one process spends there, as a share of the 2-rank step (waiting for the slower
  rank is part of it: ranks meet there);
- the exchange's own CPU time per step, on the rank where it is larger: the thread's CPU time inside the
  reducer (its hooks during backward, and finish), waiting for the other rank included;
- with the sharded optimizer (corvane.sharded) on 2 ranks: the optimizer state one rank keeps and the
  time of its update (CPU time of the rank's one thread, which a loaded machine disturbs less than
  the wall clock; both are printed), each against one process's, and the time the updated values take
  to reach the other rank (through the memory the ranks share);
- with --two-hosts: a short training run over two network-namespace hosts (scripts/two_hosts.sh)
  against one process, its losses and their largest relative difference.

With --paired N, one 2-rank job instead runs N rounds of three steps, one after the other: with no
gradient exchange at all (the ranks only meet), summing through shared memory, and by MPI messages;
it prints each one's median step and CPU time and the medians of the steps' differences from the step
without exchange. On a shared, loaded machine that measures what the exchange costs, where separate
runs mostly measure the load.

--exchange N times the shared-memory exchange alone on 2 ranks, without backward: the model's gradients
(fixed random values) are handed to the reducer in the order a backward pass would, N steps after a
warm-up one, and the CPU time of each pass over them (packing, summing, copying back) is printed; the
exchange is a small part of a step, and alone it is far less exposed to a loaded machine's noise.

Linux's autogroup scheduling shares a loaded machine's CPU equally among sessions, not processes: two
ranks in the launching session would get together what one process gets, and measure the load rather
than the scaling. So each rank, like the one process, runs in a session of its own (setsid;
--same-session to skip). CPU seconds per step are printed too: their ratio is the scaling the ranks
would reach on cores of their own.

    python bench/bench_distributed.py [--rounds 1] [--steps 3] [--two-hosts] [--paired N] [--exchange N]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_train import BENCH, batch_ids, corvane_model

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Root may launch only with both switches. The shared-memory transport keeps its default single-copy
# mechanism (set OMPI_MCA_btl_vader_single_copy_mechanism=none where a container forbids it): copying
# through a bounce buffer instead was up to several times slower here.
MPI_ENV = {"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1"}


def worker(steps, mode):
    """One rank's part of the timed steps; rank 0 prints the medians as JSON."""
    import _corvane as cv
    from corvane import distributed
    from corvane.overlap import GradientReducer
    from corvane.sharded import ShardedOptimizer

    distributed.init()
    model = corvane_model(BENCH)
    params = model.parameters()
    if mode == "sharded":
        opt = ShardedOptimizer(params, [(("m", "v"), params)],
                               lambda keep: cv.nn.AdamW([p for p in params if keep(p)], lr=3e-4, weight_decay=0.01))
        update, state = opt.local.step, opt.state_floats()
    else:
        opt = cv.nn.AdamW(params, lr=3e-4, weight_decay=0.01)
        update, state = opt.step, sum(a.size for a in opt.state_dict("s").values())
    reducer = GradientReducer(params, owners=opt.owners if mode == "sharded" else None, overlap=mode != "after",
                              shared_memory=False if mode == "messages" else None)
    exchange = [0.0]  # CPU seconds inside the reducer this step
    ready = reducer._ready

    def timed_ready(i):
        c = time.thread_time()
        ready(i)
        exchange[0] += time.thread_time() - c
    reducer._ready = timed_ready  # what the hooks call
    ids, targets = batch_ids(BENCH)
    first, last = distributed.shard(BENCH["batch"])
    ids, targets = ids[first * BENCH["seq"]:last * BENCH["seq"]], targets[first * BENCH["seq"]:last * BENCH["seq"]]

    times: dict[str, list[float]] = {k: [] for k in ("step", "exposed", "update", "update_cpu", "share", "cpu",
                                                     "exchange")}
    for _ in range(steps + 1):
        distributed.barrier()
        c0 = time.process_time()
        t0 = time.perf_counter()
        opt.zero_grad()
        exchange[0] = 0.0
        reducer.begin(last - first, BENCH["batch"])
        cv.backward(cv.ops.cross_entropy(model(ids, BENCH["seq"]), targets), retain_graph=False)
        t1, u1 = time.perf_counter(), time.thread_time()
        reducer.finish()
        t2, u2 = time.perf_counter(), time.thread_time()
        exchange[0] += u2 - u1
        update()
        t3, u3 = time.perf_counter(), time.thread_time()
        if mode == "sharded":
            opt.share_values()
        t4 = time.perf_counter()
        times["step"].append(t4 - t0)
        times["exposed"].append(t2 - t1)
        times["update"].append(t3 - t2)
        times["update_cpu"].append(u3 - u2)
        times["share"].append(t4 - t3)
        times["cpu"].append(time.process_time() - c0)
        times["exchange"].append(exchange[0])
    medians = {k: statistics.median(v[1:]) for k, v in times.items()}
    comm = distributed.communicator()
    exchanges = [medians["exchange"]] if comm is None else comm.gather(medians["exchange"])
    if distributed.is_root():
        print(json.dumps({**medians, "exchange": max(exchanges), "state": state}), flush=True)


def paired_worker(rounds):
    """One rank's part of --paired; rank 0 prints the figures."""
    import _corvane as cv
    from corvane import distributed, overlap
    from corvane.overlap import GradientReducer

    distributed.init()
    model = corvane_model(BENCH)
    params = model.parameters()
    opt = cv.nn.AdamW(params, lr=3e-4, weight_decay=0.01)
    reducers = {"no exchange": None, "shared memory": GradientReducer(params),
                "MPI messages": GradientReducer(params, shared_memory=False)}
    ids, targets = batch_ids(BENCH)
    first, last = distributed.shard(BENCH["batch"])
    ids, targets = ids[first * BENCH["seq"]:last * BENCH["seq"]], targets[first * BENCH["seq"]:last * BENCH["seq"]]
    times = {k: ([], []) for k in reducers}
    for k in range(rounds + 1):
        for key, reducer in reducers.items():
            for i, p in enumerate(params):  # the parameters call the hooks of the reducer in use only
                p.set_grad_ready_hook(None if reducer is None else overlap._hook(reducer, i))
            distributed.barrier()
            c0, t0 = time.process_time(), time.perf_counter()
            opt.zero_grad()
            if reducer is not None:
                reducer.begin(last - first, BENCH["batch"])
            cv.backward(cv.ops.cross_entropy(model(ids, BENCH["seq"]), targets), retain_graph=False)
            if reducer is not None:
                reducer.finish()
            else:
                distributed.barrier()
            opt.step()
            if k:  # after a warm-up round
                times[key][0].append(time.perf_counter() - t0)
                times[key][1].append(time.process_time() - c0)
    comm = distributed.communicator()
    every = comm.gather(times)
    if distributed.is_root():
        base = "no exchange"
        for key in reducers:
            line = f"{key:14s}"
            for r, t in enumerate(every):
                wall, cpu = t[key]
                line += f"  rank {r}: {statistics.median(wall) * 1e3:7.1f} ms, {statistics.median(cpu) * 1e3:6.1f} CPU ms"
                if key != base:
                    dw = statistics.median(a - b for a, b in zip(wall, t[base][0]))
                    dc = statistics.median(a - b for a, b in zip(cpu, t[base][1]))
                    line += f" ({dw * 1e3:+.1f}, {dc * 1e3:+.1f} CPU)"
            print(line, flush=True)


def exchange_worker(steps):
    """One rank's part of --exchange; rank 0 prints the figures."""
    import numpy as np

    from corvane import distributed, overlap
    from corvane.overlap import GradientReducer

    distributed.init()
    params = corvane_model(BENCH).parameters()
    rng = np.random.default_rng(distributed.rank())
    grads = [rng.standard_normal(p.shape).astype(np.float32) for p in params]
    reducer = GradientReducer(params)
    for p in params:
        p.set_grad_ready_hook(None)  # called below instead, in the order a backward pass calls them
    spent = {"packing": 0.0, "summing": 0.0, "copying back": 0.0}
    for name, what in (("send", "packing"), ("_sum", "summing"), ("write", "copying back")):
        method = getattr(reducer._transport, name)

        def timed(*args, _method=method, _what=what):
            c = time.thread_time()
            result = _method(*args)
            spent[_what] += time.thread_time() - c
            return result
        setattr(reducer._transport, name, timed)
    times = {k: [] for k in ("wall", "cpu", *spent)}
    for k in range(steps + 1):
        for p, g in zip(params, grads):
            p.set_grad(g)
        for what in spent:
            spent[what] = 0.0
        distributed.barrier()
        c0, t0 = time.thread_time(), time.perf_counter()
        reducer.begin(1.0, 2.0)
        for i in reversed(range(len(params))):
            reducer._ready(i)
        reducer.finish()
        if k:  # after a warm-up step (the one that learns the order)
            times["wall"].append(time.perf_counter() - t0)
            times["cpu"].append(time.thread_time() - c0)
            for what, t in spent.items():
                times[what].append(t)
    every = distributed.communicator().gather({k: statistics.median(v) * 1e3 for k, v in times.items()})
    if distributed.is_root():
        for r, m in enumerate(every):
            print(f"rank {r}: {m['wall']:.1f} ms, {m['cpu']:.1f} CPU ms; packing {m['packing']:.1f}, summing "
                  f"{m['summing']:.1f}, copying back {m['copying back']:.1f} CPU ms", flush=True)


def measure(ranks, steps, own_sessions, mode):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMI_", "PMIX_"))}
    env.update(MPI_ENV, OMP_NUM_THREADS="1")
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", mode, "--steps", str(steps)]
    if own_sessions:
        cmd = ["setsid", "--wait", *cmd]
    if ranks > 1:
        cmd = [shutil.which("mpirun") or "mpirun", "--bind-to", "none", "-n", str(ranks), *cmd]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def two_hosts():
    """Losses of 4 training steps over two namespace hosts and in one process."""
    tiny = ["--d", "32", "--layers", "2", "--heads", "2", "--seq-len", "32", "--batch-size", "4", "--steps", "4",
            "--eval-every", "100", "--eval-batches", "1", "--sample-bytes", "0", "--shard-optimizer"]
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMI_", "PMIX_"))}
    env.update(MPI_ENV)
    with tempfile.TemporaryDirectory() as tmp:
        one = subprocess.run([sys.executable, "-m", "corvane.train", *tiny, "--out", f"{tmp}/one"], env=env,
                             capture_output=True, text=True)
        two = subprocess.run(["bash", f"{ROOT}/scripts/two_hosts.sh", "--", "-n", "2", sys.executable, "-m",
                              "corvane.train", *tiny, "--out", f"{tmp}/two"], env=env, capture_output=True, text=True)
        if two.returncode == 77:
            return None, two.stderr.strip()
        if one.returncode or two.returncode:
            return None, (one.stderr + two.stderr).strip().splitlines()[-1]
        losses = []
        for name in ("one", "two"):
            with open(f"{tmp}/{name}/checkpoint.json") as f:
                losses.append(json.load(f)["history"]["train"])
        return losses, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--steps", type=int, default=3)
    ap.add_argument("--same-session", action="store_true", help="run every rank in this session")
    ap.add_argument("--two-hosts", action="store_true", help="also train over two network-namespace hosts (root)")
    ap.add_argument("--worker", choices=("overlap", "messages", "after", "sharded"))
    ap.add_argument("--paired", type=int, metavar="N", help="N rounds of steps without exchange, through shared "
                    "memory and by messages, alternating in one job")
    ap.add_argument("--paired-worker", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--exchange", type=int, metavar="N", help="N steps of the shared-memory exchange alone, on 2 ranks")
    ap.add_argument("--exchange-worker", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.steps, args.worker)
        return
    if args.paired_worker:
        paired_worker(args.paired_worker)
        return
    if args.exchange_worker:
        exchange_worker(args.exchange_worker)
        return
    if args.paired:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMI_", "PMIX_"))}
        env.update(MPI_ENV, OMP_NUM_THREADS="1")
        print(f"bench GPT step on 2 ranks x 1 thread, {args.paired} rounds of three steps in one job, load average "
              f"{os.getloadavg()[0]:.2f}; medians: step, CPU time, (differences from the step without exchange)",
              flush=True)
        cmd = [shutil.which("mpirun") or "mpirun", "--bind-to", "none", "-n", "2", "setsid", "--wait",
               sys.executable, os.path.abspath(__file__), "--paired-worker", str(args.paired)]
        subprocess.run(cmd, env=env, check=True)
        print(f"load average now {os.getloadavg()[0]:.2f}")
        return
    if args.exchange:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMI_", "PMIX_"))}
        env.update(MPI_ENV, OMP_NUM_THREADS="1")
        print(f"the bench GPT's gradients averaged through shared memory on 2 ranks, no backward, load average "
              f"{os.getloadavg()[0]:.2f}; medians of {args.exchange} steps: wall, CPU time (waiting included), "
              f"and the CPU time of each pass", flush=True)
        cmd = [shutil.which("mpirun") or "mpirun", "--bind-to", "none", "-n", "2", sys.executable,
               os.path.abspath(__file__), "--exchange-worker", str(args.exchange)]
        subprocess.run(cmd, env=env, check=True)
        return
    print(f"bench GPT step, {BENCH['batch']} x {BENCH['seq']} tokens, 1 thread per rank, load average "
          f"{os.getloadavg()[0]:.2f}, {args.rounds} round(s), median of {args.steps} steps after one warm-up, "
          f"{'one session' if args.same_session else 'a session per rank'}")
    runs = {k: [] for k in ("one", "overlap", "messages", "after", "sharded")}
    for _ in range(args.rounds):
        for key, ranks, mode in (("one", 1, "overlap"), ("overlap", 2, "overlap"), ("messages", 2, "messages"),
                                 ("after", 2, "after"), ("sharded", 2, "sharded")):
            runs[key].append(measure(ranks, args.steps, not args.same_session, mode))

    def med(key, field):
        return statistics.median(m[field] for m in runs[key])

    n = BENCH["batch"] * BENCH["seq"]
    t1, c1, e1 = med("one", "step"), med("one", "cpu"), med("one", "exposed")
    print(f"1 rank  x 1 thread: {n / t1:8.0f} tok/s ({t1:.3f} s per step, {c1:.2f} CPU s; backward end to "
          f"optimizer {e1 * 1e3:.1f} ms)")
    for key, text in (("overlap", "gradients summed during backward through shared memory"),
                      ("messages", "gradients summed during backward by MPI messages"),
                      ("after", "gradients summed after backward through shared memory")):
        t2, c2, e2 = med(key, "step"), med(key, "cpu"), med(key, "exposed")
        print(f"2 ranks x 1 thread, {text}: {n / t2:8.0f} tok/s ({t2:.3f} s per step, {c2:.2f} CPU s per rank; "
              f"the exchange {med(key, 'exchange') * 1e3:.1f} CPU ms)")
        print(f"  scaling 2 ranks / 1 rank: x{t1 / t2:.2f} (aim >= 1.85); in CPU seconds per step x{c1 / c2:.2f}")
        print(f"  exposed communication: {(e2 - e1) * 1e3:.1f} ms = {100 * (e2 - e1) / t2:.1f} % of the step "
              f"(aim <= 2 %)")
    s_state, s_share = med("sharded", "state"), med("sharded", "share")
    s_update, o_update = med("sharded", "update_cpu"), med("one", "update_cpu")
    print(f"sharded optimizer, 2 ranks: optimizer state per rank {s_state / med('one', 'state'):.3f} of one "
          f"process's (aim <= 0.55); update {s_update * 1e3:.1f} ms vs {o_update * 1e3:.1f} ms CPU = "
          f"{s_update / o_update:.2f} (aim <= 0.6; wall {med('sharded', 'update') * 1e3:.1f} vs "
          f"{med('one', 'update') * 1e3:.1f} ms); updated values to the other rank {s_share * 1e3:.1f} ms; "
          f"{n / med('sharded', 'step'):.0f} tok/s")
    print(f"load average now {os.getloadavg()[0]:.2f}")
    if args.two_hosts:
        losses, why = two_hosts()
        if losses is None:
            print(f"two hosts: not run ({why})")
        else:
            one, two = losses
            worst = max(abs(a - b) / abs(a) for a, b in zip(one, two))
            print(f"two hosts (namespaces, TCP), 4 steps, sharded optimizer: losses {['%.7f' % x for x in two]}; "
                  f"one process {['%.7f' % x for x in one]}; largest relative difference {worst:.1e} (aim <= 2e-6)")


if __name__ == "__main__":
    main()
