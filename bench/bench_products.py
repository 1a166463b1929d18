"""GEMM throughput of corvane::gemm_f32 against NumPy's matmul at GPT-2 (124M) product shapes.

Runs the C++ driver bench_gemm (build with -DCORVANE_BUILD_BENCH=ON) and NumPy in the same process
run, with the same thread count, interleaving the two per case so background load hits both alike,
and prints GFLOP/s and the ratio corvane / NumPy.

    python bench/bench_products.py --build build/bench [--threads 2] [--rounds 3] [--isa auto] [--cpu]

--cpu divides by process CPU time instead of wall time: a steadier kernel-efficiency figure while
other work shares the machine (spin-waiting threads count as busy in both libraries).

--bf16: bfloat16 products at the bench GPT step's shapes (2048 rows; widths 384, 1152, 1536, and the
transposed forms of the backward, as physically transposed operands) against PyTorch's bfloat16 matmul:
corvane's `ops.matmul` under `matmul_precision("bfloat16")` on float32 operands (rounding and packing
included), PyTorch's `torch.matmul` on bfloat16 tensors; also corvane with B a parameter (its packed copy
made once, as a layer's weight in a training step: A alone converted per call), and PyTorch converting
float32 operands per call as autocast does (`torch.matmul(a.bfloat16(), b.bfloat16())`); each side in its own
process, sides alternating, medians; GFLOP/s also against the CPU's bfloat16 peak (AMX: one 16 x 16 x 32 tile product
every 16 cycles, 512 multiply-adds a cycle a core, at the clock /proc/cpuinfo reports; a loop of tile
products alone runs at 14 such cycles here, the core's turbo clock).

    python bench/bench_products.py --bf16 [--threads 2] [--rounds 3] [--cpu] [--build build/bench]

With bench_memory built in --build, --bf16 also prints the machine's memory rates on the same threads and,
per case, "f32 move": the time corvane's float32 operands take to be read and its float32 result to be
written (plain stores) at those rates, as a share of PyTorch's whole bfloat16 product, whose operands
and result are half the bytes. The rates include streaming stores into lines a cache holds, as a result
buffer the allocator hands out again is held: far slower here than into lines no cache holds.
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


# (label, M, N, K): the bench GPT step's products, batch*tokens = 2048, d = 384.
BF16_CASES = [
    ("c_attn fwd", 2048, 1152, 384), ("c_attn dX", 2048, 384, 1152), ("c_attn dW", 384, 1152, 2048),
    ("c_proj fwd", 2048, 384, 384), ("c_proj dW", 384, 384, 2048),
    ("c_fc fwd", 2048, 1536, 384), ("c_fc dX", 2048, 384, 1536), ("c_fc dW", 384, 1536, 2048),
    ("mlp c_proj dX", 2048, 1536, 384), ("mlp c_proj dW", 1536, 384, 2048),
]


def bf16_worker(side, m, n, k, reps, clock):
    """Median seconds of one m x k by k x n bfloat16 product on `side`, in this process."""
    import statistics as st
    rng = np.random.default_rng(7)
    a = rng.uniform(-1, 1, (m, k)).astype(np.float32)
    b = rng.uniform(-1, 1, (k, n)).astype(np.float32)
    times = []
    if side.startswith("corvane"):
        import _corvane as cv
        # "corvane-cached": B is a parameter, whose rounded and packed copy is made once and reused, as
        # a layer's weight is within a training step and across generation.
        x, w = cv.tensor(a), cv.tensor(b, side == "corvane-cached")
        with cv.no_grad(), cv.matmul_precision("bfloat16"):
            cv.ops.matmul(x, w)
            for _ in range(reps):
                t0 = clock()
                cv.ops.matmul(x, w)
                times.append(clock() - t0)
    else:
        import torch
        torch.set_num_threads(int(os.environ["OMP_NUM_THREADS"]))
        if side == "torch-convert":  # float32 operands converted per call, as autocast converts them
            xf, wf = torch.from_numpy(a), torch.from_numpy(b)
            product = lambda: torch.matmul(xf.bfloat16(), wf.bfloat16())  # noqa: E731
        else:
            x, w = torch.from_numpy(a).bfloat16(), torch.from_numpy(b).bfloat16()
            product = lambda: torch.matmul(x, w)  # noqa: E731
        product()
        for _ in range(reps):
            t0 = clock()
            product()
            times.append(clock() - t0)
    return st.median(times)


def cpu_ghz():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("cpu MHz"):
                return float(line.split(":", 1)[1]) / 1e3
    except (OSError, ValueError):
        pass
    return float("nan")


def memory_rates(build, env):
    """bench_memory's rates on env's threads, GB/s by name (read, store, stream, restream); None if not built."""
    probe = pathlib.Path(build) / "bench_memory"
    if not probe.exists():
        print(f"# {probe} not found: build it (-DCORVANE_BUILD_BENCH=ON) for the memory rates and the f32 move column")
        return None
    words = subprocess.run([str(probe)], env=env, check=True, capture_output=True, text=True).stdout.split()
    at = words.index("read")  # the library may print a line of its own first
    return {words[i]: float(words[i + 1]) for i in range(at, at + 8, 2)}


def bf16_main(args):
    import statistics as st
    import _corvane as cv
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    peak = 2 * 512 * cpu_ghz() * args.threads
    print(f"# cpu: {cpu_model()}, {cpu_ghz():.2f} GHz, load average {os.getloadavg()[0]:.1f}; corvane bfloat16 "
          f"kernels: {cv.bf16_kernel_family()}; bf16 peak {peak:.0f} GFLOP/s on {args.threads} threads")
    print(f"# threads={args.threads} rounds={args.rounds} reps={args.reps}, each side in its own process, "
          f"medians, clock={'process CPU time' if args.cpu else 'wall'}")
    rates = memory_rates(args.build, env)
    if rates:
        print(f"# memory on {args.threads} threads (bench_memory, GB/s): read {rates['read']:.1f}, plain stores "
              f"{rates['store']:.1f}, streaming stores {rates['stream']:.1f} (into lines a cache holds: {rates['restream']:.1f})")
    print(f"{'case':<15}{'shape':>18} {'corvane':>9} {'torch':>9} {'ratio':>6} {'of peak':>8} {'B cached':>9} "
          f"{'ratio':>6} {'torch+cvt':>9} {'ratio':>6}" + (f" {'f32 move':>8}" if rates else ""))
    ratios, cached_ratios, convert_ratios = [], [], []
    for label, m, n, k in BF16_CASES:
        if args.only and args.only not in label:
            continue
        secs = {"corvane": [], "torch": [], "corvane-cached": [], "torch-convert": []}
        for _ in range(args.rounds):
            for side in secs:
                out = subprocess.run([sys.executable, __file__, "--bf16-worker", side, str(m), str(n), str(k),
                                      str(args.reps), "cpu" if args.cpu else "wall"], env=env, check=True,
                                     capture_output=True, text=True)
                secs[side].append(float(out.stdout.split()[-1]))
        flop = 2.0 * m * n * k
        ours, theirs = flop / st.median(secs["corvane"]) / 1e9, flop / st.median(secs["torch"]) / 1e9
        cached = flop / st.median(secs["corvane-cached"]) / 1e9
        converting = flop / st.median(secs["torch-convert"]) / 1e9
        ratios.append(ours / theirs)
        cached_ratios.append(cached / theirs)
        convert_ratios.append(ours / converting)
        # corvane's float32 operands read and result written at the machine's rates, against PyTorch's product.
        move = ((m * k + k * n) * 4 / rates["read"] + m * n * 4 / rates["store"]) / 1e9 if rates else 0.0
        print(f"{label:<15}{f'{m}x{k}.{k}x{n}':>18} {ours:9.1f} {theirs:9.1f} {ours / theirs:6.2f} "
              f"{ours / peak:8.1%} {cached:9.1f} {cached / theirs:6.2f} {converting:9.1f} {ours / converting:6.2f}"
              + (f" {move / st.median(secs['torch']):8.0%}" if rates else ""))
    if ratios:
        gm = lambda r: np.exp(np.mean(np.log(r)))  # noqa: E731
        print(f"# min ratio {min(ratios):.2f}, geometric mean {gm(ratios):.2f} (B cached: geometric mean "
              f"{gm(cached_ratios):.2f}; against PyTorch converting its float32 operands per call: {gm(convert_ratios):.2f})")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--bf16-worker":
        side, m, n, k, reps = sys.argv[2], *map(int, sys.argv[3:7])
        print(bf16_worker(side, m, n, k, reps, time.process_time if sys.argv[7] == "cpu" else time.perf_counter))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench", help="build directory holding bench_gemm")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds per case (fastest kept)")
    parser.add_argument("--reps", type=int, default=10, help="timed calls per round (fastest kept)")
    parser.add_argument("--isa", default="auto", choices=["auto", "avx2", "avx512"])
    parser.add_argument("--cpu", action="store_true", help="per CPU-second instead of per wall-second")
    parser.add_argument("--only", default="", help="substring filter on case labels")
    parser.add_argument("--bf16", action="store_true", help="bfloat16 products against PyTorch's")
    args = parser.parse_args()
    if args.bf16:
        bf16_main(args)
        return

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
