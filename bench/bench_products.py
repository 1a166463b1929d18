"""GEMM throughput of corvane::gemm_f32 against NumPy's matmul at GPT-2 (124M) product shapes.

Runs the C++ driver bench_gemm (build with -DCORVANE_BUILD_BENCH=ON) and NumPy in the same process
run, with the same thread count, interleaving the two per case so background load hits both alike,
and prints GFLOP/s and the ratio corvane / NumPy.

    python bench/bench_products.py --build build/bench [--threads 2] [--rounds 3] [--isa auto] [--cpu]

--cpu divides by process CPU time instead of wall time: a steadier kernel-efficiency figure while
other work shares the machine (spin-waiting threads count as busy in both libraries).
"""

import argparse
import os
import pathlib
import subprocess
import sys
import time

# OpenBLAS must pick its kernel and cache sizes from the CPU it runs on.
os.environ.pop("OPENBLAS_CORETYPE", None)
os.environ.pop("OPENBLAS_L2_SIZE", None)

import numpy as np  # noqa: E402
import threadpoolctl  # noqa: E402

# (label, M, N, K, flags): C[M,N] = op(A)[M,K] @ op(B)[K,N]; batch*tokens = 1024, d = 768.
CASES = [
    ("c_attn fwd", 1024, 2304, 768, "NN"),
    ("c_attn dX", 1024, 768, 2304, "NT"),
    ("c_attn dW", 768, 2304, 1024, "TN"),
    ("attn.c_proj fwd", 1024, 768, 768, "NN"),
    ("attn.c_proj dX", 1024, 768, 768, "NT"),
    ("attn.c_proj dW", 768, 768, 1024, "TN"),
    ("mlp.c_fc fwd", 1024, 3072, 768, "NN"),
    ("mlp.c_proj fwd", 1024, 768, 3072, "NN"),
    ("mlp.c_proj dX", 1024, 3072, 768, "NT"),
    ("mlp.c_proj dW", 3072, 768, 1024, "TN"),
    ("logits fwd", 1024, 50257, 768, "NT"),
    ("logits dX", 1024, 768, 50257, "NN"),
    ("logits dE", 50257, 768, 1024, "TN"),
]


def cpu_model():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def numpy_seconds(m, n, k, flags, reps, clock):
    rng = np.random.default_rng(1234)
    a = rng.uniform(-1, 1, (k, m) if flags[0] == "T" else (m, k)).astype(np.float32)
    b = rng.uniform(-1, 1, (n, k) if flags[1] == "T" else (k, n)).astype(np.float32)
    op_a = a.T if flags[0] == "T" else a
    op_b = b.T if flags[1] == "T" else b
    out = np.empty((m, n), dtype=np.float32)
    np.matmul(op_a, op_b, out=out)
    times = []
    for _ in range(reps):
        t0 = clock()
        np.matmul(op_a, op_b, out=out)
        times.append(clock() - t0)
    return min(times)


def corvane_gflops(driver, m, n, k, flags, reps, isa, threads, cpu):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    cmd = [str(driver), "--isa", isa, "--reps", str(reps), f"{m}x{n}x{k}:{flags}"] + (["--cpu"] if cpu else [])
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout.split()
    return float(out[2]), out[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench", help="build directory holding bench_gemm")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds per case (fastest kept)")
    parser.add_argument("--reps", type=int, default=10, help="timed calls per round (fastest kept)")
    parser.add_argument("--isa", default="auto", choices=["auto", "avx2", "avx512"])
    parser.add_argument("--cpu", action="store_true", help="per CPU-second instead of per wall-second")
    parser.add_argument("--only", default="", help="substring filter on case labels")
    args = parser.parse_args()

    driver = pathlib.Path(args.build) / "bench_gemm"
    if not driver.exists():
        sys.exit(f"{driver} not found: configure with -DCORVANE_BUILD_BENCH=ON and build bench_gemm")

    with threadpoolctl.threadpool_limits(limits=args.threads, user_api="blas"):
        print(f"# cpu: {cpu_model()}, load average {os.getloadavg()[0]:.1f}")
        for info in threadpoolctl.threadpool_info():
            print(f"# numpy {np.__version__} BLAS: {info.get('internal_api')} {info.get('version')} "
                  f"kernel={info.get('architecture')} threads={info.get('num_threads')}")
        print(f"# threads={args.threads} rounds={args.rounds} reps={args.reps} "
              f"clock={'process CPU time' if args.cpu else 'wall'}")
        clock = time.process_time if args.cpu else time.perf_counter
        print(f"{'case':<18}{'shape':>22} {'flags':>5} {'isa':>7} {'corvane':>9} {'numpy':>9} {'ratio':>6}")
        ratios = []
        for label, m, n, k, flags in CASES:
            if args.only and args.only not in label:
                continue
            flop = 2.0 * m * n * k
            ours, theirs, isa = 0.0, 0.0, "?"
            for _ in range(args.rounds):
                g, isa = corvane_gflops(driver, m, n, k, flags, args.reps, args.isa, args.threads, args.cpu)
                ours = max(ours, g)
                theirs = max(theirs, flop / numpy_seconds(m, n, k, flags, args.reps, clock) * 1e-9)
            ratios.append(ours / theirs)
            print(f"{label:<18}{f'{m}x{k}.{k}x{n}':>22} {flags:>5} {isa:>7} {ours:9.1f} {theirs:9.1f} "
                  f"{ours / theirs:6.2f}")
        if ratios:
            print(f"# min ratio {min(ratios):.2f}, geometric mean {np.exp(np.mean(np.log(ratios))):.2f}")


if __name__ == "__main__":
    main()
