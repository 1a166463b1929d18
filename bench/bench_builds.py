"""Two builds of _corvane side by side: the bench GPT's training step and forward pass (bench_train.py's
`--worker corvane` cases "train" and "infer"), each build in processes of its own, the builds alternating
round by round so that the machine's drifts in speed hit both alike. Prints the median step time of each
build per case and their ratio (new / old: above 1 is slower).

    python bench/bench_builds.py --old DIR --new DIR [--rounds 9] [--steps 3] [--threads 2]

DIR is a directory holding a _corvane extension module (a CMake build directory); it goes first on
PYTHONPATH, ahead of any installed module.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

from bench_train import BENCH

BENCH_TRAIN = pathlib.Path(__file__).resolve().parent / "bench_train.py"


def step_seconds(module_dir, case, steps, threads):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, os.environ.get("PYTHONPATH", "")]),
               OMP_NUM_THREADS=str(threads), CORVANE_BENCH_THREADS=str(threads))
    cmd = [sys.executable, str(BENCH_TRAIN), "--worker", "corvane", case, json.dumps(BENCH), str(steps)]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])["seconds"]


def module_file(module_dir):
    code = "import _corvane; print(_corvane.__file__)"
    env = dict(os.environ, PYTHONPATH=module_dir)
    return subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                          text=True).stdout.strip().splitlines()[-1]  # after the kernel banner


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--old", required=True, help="directory of the old build's module")
    ap.add_argument("--new", required=True, help="directory of the new build's module")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--steps", type=int, default=3, help="timed steps per process, after one warm-up")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--cases", default="train,infer")
    args = ap.parse_args()
    builds = {"old": os.path.abspath(args.old), "new": os.path.abspath(args.new)}
    for name, d in builds.items():
        found = module_file(d)
        if not found.startswith(d):
            sys.exit(f"--{name} {d}: no _corvane module there (imported {found})")
    print(f"threads {args.threads}, {args.rounds} rounds alternating builds, median of {args.steps} steps "
          f"per process after one warm-up; load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for case in args.cases.split(","):
        times = {name: [] for name in builds}
        for r in range(args.rounds):
            order = list(builds) if r % 2 == 0 else list(reversed(builds))  # neither build always goes first
            for name in order:
                times[name].append(step_seconds(builds[name], case, args.steps, args.threads))
        med = {name: statistics.median(t) for name, t in times.items()}
        spread = {name: (min(t), max(t)) for name, t in times.items()}
        print(f"{case}: old {med['old'] * 1e3:.1f} ms (range {spread['old'][0] * 1e3:.0f}-{spread['old'][1] * 1e3:.0f}), "
              f"new {med['new'] * 1e3:.1f} ms (range {spread['new'][0] * 1e3:.0f}-{spread['new'][1] * 1e3:.0f}), "
              f"new/old {med['new'] / med['old']:.3f}; per-round ratios "
              + " ".join(f"{n / o:.2f}" for o, n in zip(times["old"], times["new"])), flush=True)
    print(f"load average after {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
