"""Training speed under contention: one job alone, beside an identical twin, and beside a nice-19 twin.

Two models, each trained with its own optimizer in its own process with the default thread count:
- bench: the bench GPT of bench_train.py (vocab 256, n_ctx 256, d 384, 6 layers, 6 heads), 8 x 256
  tokens per step, AdamW;
- main: the default run of `python -m corvane.train` (d 128, 6 layers, 4 heads, 8 x 128 bytes per step,
  Muon for the hidden matrices and AdamW for the rest, gradient clipping, the cosine schedule), on
  random bytes.

Every worker builds its model and warms up, then all workers of a case start together and step for the
same wall-clock window; a worker's speed is its completed steps' tokens over the time to its last
completed step, so its twin keeps the machine busy for the whole of it. Cases and configurations
alternate round by round, so the machine's drift hits them alike; the table shows medians over rounds.
"beside twin" is each twin's speed (both twins' medians) and "pair" the two together; "beside nice-19"
is the normal-priority job's speed beside a twin started with nice 19; "beside a loop" (case `loop`,
not run by default) its speed beside a one-thread busy loop at normal priority.

A configuration is a set of environment variables for the workers (none: the library as imported by
this script): another build to compare with, by its PYTHONPATH, or settings of the OpenMP runtime:

    PYTHONPATH=build/<dir>:python python bench/bench_contention.py [--models bench,main] [--rounds 5]
        [--seconds 8] [--cases alone,twin,nice,loop] [--config new=]
        [--config old=PYTHONPATH=<other tree>/build:<other tree>/python] [--config spin=GOMP_SPINCOUNT=30000]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

BENCH = dict(vocab=256, n_ctx=256, d=384, n_layers=6, n_heads=6, batch=8, seq=256)


def bench_step():
    import numpy as np
    import corvane as cv
    c = BENCH
    config = cv.nn.GPT2Config()
    for key in ("vocab", "n_ctx", "d", "n_layers", "n_heads"):
        setattr(config, key, c[key])
    model = cv.nn.GPT2(config, 1234)
    rng = np.random.default_rng(0)
    n = c["batch"] * c["seq"]
    ids, targets = rng.integers(0, c["vocab"], n).tolist(), rng.integers(0, c["vocab"], n).tolist()
    opt = cv.nn.AdamW(model.parameters(), lr=3e-4, weight_decay=0.01)

    def step():
        opt.zero_grad()
        cv.backward(cv.ops.cross_entropy(model(ids, c["seq"]), targets), retain_graph=False)
        opt.step()
    return step, n


def main_step():
    """The default run's step as corvane.train takes it, on random bytes instead of the corpus."""
    import math
    import numpy as np
    import corvane as cv
    from corvane import train, variants
    t = train.TRAIN_DEFAULTS
    config = train.MODEL_DEFAULTS.config()
    config.vocab, config.n_ctx = 256, t.seq_len  # n_ctx follows --seq-len in a fresh run
    model = variants.build_model(config, t.seed, train.VARIANT_DEFAULTS)
    params = model.parameters()
    opt = variants.build_optimizer(model, train.VARIANT_DEFAULTS, t.lr, t.weight_decay)
    schedule = variants.build_schedule(opt, t.warmup, t.steps, t.min_lr)
    B, T = t.batch_size, t.seq_len
    rng = np.random.default_rng(0)

    def step():
        ids = rng.integers(0, 256, B * T)
        targets = np.roll(ids, -1)
        opt.zero_grad()
        loss = cv.ops.cross_entropy(model(ids, T), targets)
        cv.backward(loss, retain_graph=False)
        cv.ops.clip_grad_norm(params, t.clip or math.inf)
        float(loss.data[0, 0])
        schedule.step()
        opt.step()
    return step, B * T


MODELS = {"bench": bench_step, "main": main_step}


def run_queue_delay():
    """Seconds this process's threads have spent runnable but waiting for a core."""
    total = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                total += int(f.read().split()[1])
        except OSError:
            pass
    return total * 1e-9


def worker(model):
    """Builds the model, warms up, says ready, reads the start time and window, steps, prints the result."""
    step, tokens = MODELS[model]()
    step()
    step()
    print("ready", flush=True)
    start, seconds = map(float, sys.stdin.readline().split())
    time.sleep(max(0.0, start - time.time()))
    t0, delay0 = time.perf_counter(), run_queue_delay()
    steps, last = 0, t0
    while last - t0 < seconds:
        step()
        steps += 1
        last = time.perf_counter()
    print(json.dumps({"tokens_per_s": steps * tokens / (last - t0), "steps": steps,
                      "waited": (run_queue_delay() - delay0) / (last - t0)}), flush=True)


def run_case(model, env, nices, seconds, loop=False):
    """Starts one worker per entry of nices (their nice increments), runs them over one common window
    (with loop: beside a busy loop of one thread at normal priority) and returns their results."""
    procs = []
    spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"]) if loop else None
    for nice in nices:
        procs.append(subprocess.Popen([sys.executable, __file__, "--worker", model], env=env, text=True,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      preexec_fn=(lambda n=nice: os.nice(n)) if nice else None))
    for p in procs:
        for line in p.stdout:  # past the library's banner line
            if line.strip() == "ready":
                break
        else:
            raise RuntimeError(f"worker failed: {p.communicate()}")
    start = time.time() + 0.2
    for p in procs:
        p.stdin.write(f"{start} {seconds}\n")
        p.stdin.flush()
    out = []
    for p in procs:
        line, _ = p.communicate()
        if p.returncode != 0:
            raise RuntimeError(f"worker exited with {p.returncode}")
        out.append(json.loads(line))
    if spinner is not None:
        spinner.kill()
        spinner.wait()
    return out


CASES = {"alone": [0], "twin": [0, 0], "nice": [0, 19], "loop": [0]}


def parse_config(text):
    name, _, assignments = text.partition("=")
    env = {}
    for item in filter(None, assignments.split(",")):
        key, _, value = item.partition("=")
        env[key] = value
    return name, env


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker")
    ap.add_argument("--models", default="bench,main")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=8.0)
    ap.add_argument("--cases", default="alone,twin,nice")
    ap.add_argument("--config", action="append",
                    help="NAME=VAR=VALUE,VAR=VALUE... (repeatable); default: the library's defaults")
    args = ap.parse_args()
    if args.worker:
        worker(args.worker)
        return
    configs = [parse_config(c) for c in args.config or ["default="]]
    cases = args.cases.split(",")
    with open("/proc/loadavg") as f:
        load_before = f.read().split()[:3]
    print(f"{os.cpu_count()} cores; load average before: {' '.join(load_before)}; {args.rounds} rounds of "
          f"{args.seconds:g} s windows; medians over rounds", flush=True)
    base = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    for model in args.models.split(","):
        results = {(c, case): [] for c, _ in configs for case in cases}
        waited = {(c, case): [] for c, _ in configs for case in cases}
        jobs = [(name, env, case) for name, env in configs for case in cases]
        for r in range(args.rounds):
            # Rotate the order each round so no configuration always follows the same one.
            for name, env, case in jobs[r % len(jobs):] + jobs[:r % len(jobs)]:
                got = run_case(model, dict(base, **env), CASES[case], args.seconds, loop=case == "loop")
                results[(name, case)].append([g["tokens_per_s"] for g in got])
                waited[(name, case)].append(got[0]["waited"])
        print(f"\n{model}: tokens/s (median of {args.rounds})")
        columns = {"alone": f"{'alone':>8}", "twin": f"{'beside twin':>17} {'pair':>13}",
                   "nice": f"{'beside nice-19':>15}", "loop": f"{'beside a loop':>15}"}
        print(f"{'config':<12}" + "".join(" " + columns[c] for c in CASES if c in cases))
        for name, _ in configs:
            alone = statistics.median(s[0] for s in results[(name, "alone")]) if "alone" in cases else None

            def share(x):
                return f" ({x / alone:4.2f})" if alone else " " * 7
            row = f"{name:<12}" + (f" {alone:8.0f}" if alone else "")
            if "twin" in cases:
                a = statistics.median(s[0] for s in results[(name, "twin")])
                b = statistics.median(s[1] for s in results[(name, "twin")])
                pair = statistics.median(s[0] + s[1] for s in results[(name, "twin")])
                row += f" {a:8.0f} {b:8.0f} {pair:6.0f}" + share(pair)
            for case in ("nice", "loop"):
                if case in cases:
                    n = statistics.median(s[0] for s in results[(name, case)])
                    row += f" {n:8.0f}" + share(n)
            print(row, flush=True)
        print("  each round's tokens/s (both twins), and the first job's run-queue wait in seconds per second:")
        for name, _ in configs:
            print(f"  {name}: " + "; ".join(f"{case} " + ", ".join("/".join(f"{x:.0f}" for x in s)
                                                                  for s in results[(name, case)])
                                             + " (waited " + ", ".join(f"{w:.2f}" for w in waited[(name, case)])
                                             + ")" for case in cases))
    with open("/proc/loadavg") as f:
        print(f"\nload average after: {' '.join(f.read().split()[:3])}")


if __name__ == "__main__":
    main()
