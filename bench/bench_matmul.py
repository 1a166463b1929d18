"""Throughput of corvane's product entry points next to NumPy's matmul, measured in the same run.

For each shape, runs the C++ driver bench_matmul (configure with -DCORVANE_BUILD_BENCH=ON) and then
NumPy on the same shape, and prints GFLOP/s of matmul_optimized (serial), matmul_optimized_parallel
and device::gemm with their ratio to NumPy. Medians of --reps timed calls after one warm-up.

    python bench/bench_matmul.py --exe build/bench/bench_matmul [--reps 5]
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

SHAPES = [(1024, 768, 2304), (1024, 768, 768), (256, 768, 8192)]  # (M, K, N): [M, K] @ [K, N]
ENTRY_POINTS = ["matmul_optimized", "matmul_optimized_parallel", "device::gemm"]


def numpy_gflops(m, k, n, reps):
    rng = np.random.default_rng(0)
    a = rng.uniform(-1, 1, (m, k)).astype(np.float32)
    b = rng.uniform(-1, 1, (k, n)).astype(np.float32)
    np.matmul(a, b)
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        np.matmul(a, b)
        times.append(time.perf_counter() - t0)
    return 2.0 * m * k * n / sorted(times)[len(times) // 2] * 1e-9


def corvane_gflops(exe, m, k, n, reps):
    out = subprocess.run([str(exe), str(reps), str(m), str(k), str(n)], capture_output=True, text=True, check=True)
    result = {}
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) == 5 and parts[3] in ENTRY_POINTS:
            result[parts[3]] = float(parts[4])
    missing = [name for name in ENTRY_POINTS if name not in result]
    if missing:
        raise RuntimeError(f"bench_matmul printed no figure for {', '.join(missing)}")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default="build/bench/bench_matmul", help="path of the bench_matmul executable")
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    exe = pathlib.Path(args.exe)
    if not exe.is_file():
        sys.exit(f"bench_matmul not found at {exe}: configure with -DCORVANE_BUILD_BENCH=ON and build it")

    print("threadpoolctl:")
    for info in threadpoolctl.threadpool_info():
        keys = ("internal_api", "version", "num_threads", "architecture", "threading_layer")
        print("  " + ", ".join(f"{key}={info.get(key)}" for key in keys))
    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(unset)')}, cores={os.cpu_count()}")
    print()
    header = f"{'shape':<22}{'entry point':<28}{'GFLOP/s':>10}{'NumPy':>10}{'ratio':>8}"
    print(header)
    print("-" * len(header))
    for m, k, n in SHAPES:
        ours = corvane_gflops(exe, m, k, n, args.reps)
        peer = numpy_gflops(m, k, n, args.reps)
        for name in ENTRY_POINTS:
            shape = f"{m}x{k} * {k}x{n}"
            print(f"{shape:<22}{name:<28}{ours[name]:>10.2f}{peer:>10.2f}{ours[name] / peer:>8.3f}")


if __name__ == "__main__":
    main()
