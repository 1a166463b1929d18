"""Data-parallel scaling: tokens per second of the bench GPT's training step (vocab 256, n_ctx 256, d 384,
6 layers, 6 heads; 8 sequences of 256 tokens per step; AdamW) in one process of one thread against two MPI
ranks of one thread each on this machine, each rank computing 4 of the 8 sequences. The ratio is the
scaling efficiency (2.0 would be perfect); the time in all_reduce_gradients per step (packing, the
all-reduce of the ~43 MB of gradients in buckets, writing them back) is reported separately, and so is
the time the faster rank waits for the slower one before it (a barrier, so that it is not counted as
communication).

The sides alternate round by round so that background load hits them alike; each figure is the median of
--steps steps after one warm-up step. Linux's autogroup scheduling shares a loaded machine's CPU equally
among sessions, not processes: two ranks in the launching session would get together what one process
gets, and measure the load rather than the scaling. So each rank, like the one process, runs in a session
of its own (setsid; --same-session to skip). The CPU seconds per step of one rank are printed as well:
their ratio is the scaling the ranks would reach on cores of their own.

    python bench/bench_distributed.py [--rounds 1] [--steps 3]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

from bench_train import BENCH, batch_ids, corvane_model

# Root may launch only with both switches. The shared-memory transport keeps its default single-copy
# mechanism (set OMPI_MCA_btl_vader_single_copy_mechanism=none where a container forbids it): copying
# through a bounce buffer instead was up to several times slower here.
MPI_ENV = {"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1"}


def worker(steps):
    """One rank's part of the timed steps; rank 0 prints the medians as JSON."""
    import _corvane as cv
    from corvane import distributed

    distributed.init()
    model = corvane_model(BENCH)
    params = model.parameters()
    opt = cv.nn.AdamW(params, lr=3e-4, weight_decay=0.01)
    ids, targets = batch_ids(BENCH)
    first, last = (s * BENCH["seq"] for s in distributed.shard(BENCH["batch"]))
    ids, targets = ids[first:last], targets[first:last]

    step_times, wait_times, reduce_times, cpu_times = [], [], [], []
    for _ in range(steps + 1):
        distributed.barrier()
        c0 = time.process_time()
        t0 = time.perf_counter()
        opt.zero_grad()
        cv.backward(cv.ops.cross_entropy(model(ids, BENCH["seq"]), targets), retain_graph=False)
        t1 = time.perf_counter()
        distributed.barrier()  # the wait for the slower rank, kept apart from the all-reduce itself
        t2 = time.perf_counter()
        distributed.all_reduce_gradients(params)
        t3 = time.perf_counter()
        opt.step()
        distributed.barrier()
        step_times.append(time.perf_counter() - t0)
        cpu_times.append(time.process_time() - c0)
        wait_times.append(t2 - t1)
        reduce_times.append(t3 - t2)
    if distributed.is_root():
        print(json.dumps({"step": statistics.median(step_times[1:]), "reduce": statistics.median(reduce_times[1:]),
                          "wait": statistics.median(wait_times[1:]), "cpu": statistics.median(cpu_times[1:]),
                          "ranks": distributed.world_size()}),
              flush=True)


def measure(ranks, steps, own_sessions):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMI_", "PMIX_"))}
    env.update(MPI_ENV, OMP_NUM_THREADS="1")
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", "--steps", str(steps)]
    if own_sessions:
        cmd = ["setsid", "--wait", *cmd]
    if ranks > 1:
        cmd = [shutil.which("mpirun") or "mpirun", "--bind-to", "none", "-n", str(ranks), *cmd]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--steps", type=int, default=3)
    ap.add_argument("--same-session", action="store_true", help="run every rank in this session")
    ap.add_argument("--worker", action="store_true")
    args = ap.parse_args()
    if args.worker:
        worker(args.steps)
        return
    print(f"bench GPT step, {BENCH['batch']} x {BENCH['seq']} tokens, 1 thread per rank, load average "
          f"{os.getloadavg()[0]:.2f}, {args.rounds} round(s), median of {args.steps} steps after one warm-up, "
          f"{'one session' if args.same_session else 'a session per rank'}")
    one, two = [], []
    for _ in range(args.rounds):
        one.append(measure(1, args.steps, not args.same_session))
        two.append(measure(2, args.steps, not args.same_session))
    n = BENCH["batch"] * BENCH["seq"]
    t1 = statistics.median(m["step"] for m in one)
    t2 = statistics.median(m["step"] for m in two)
    reduce2 = statistics.median(m["reduce"] for m in two)
    wait2 = statistics.median(m["wait"] for m in two)
    c1 = statistics.median(m["cpu"] for m in one)
    c2 = statistics.median(m["cpu"] for m in two)
    print(f"1 rank  x 1 thread: {n / t1:8.0f} tok/s ({t1:.2f} s per step, {c1:.2f} CPU s)")
    print(f"2 ranks x 1 thread: {n / t2:8.0f} tok/s ({t2:.2f} s per step; all_reduce_gradients "
          f"{reduce2 * 1e3:.0f} ms = {100 * reduce2 / t2:.1f} % of the step; waiting for the slower rank "
          f"before it {wait2 * 1e3:.0f} ms; {c2:.2f} CPU s per rank)")
    print(f"scaling 2 ranks / 1 rank: x{t1 / t2:.2f} (aim >= 1.8); in CPU seconds per step x{c1 / c2:.2f}; "
          f"load average now {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
