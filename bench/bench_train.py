"""Training-step, inference, memory and attention-scaling figures of corvane against PyTorch eager (CPU).

Every figure is a ratio against PyTorch measured in the same run with the same thread count. Each
measurement runs in its own subprocess, so peak resident memory is one side's alone, and the sides
alternate round by round so background load hits them alike.

- train: the bench GPT (vocab 256, n_ctx 256, d 384, 6 layers, 6 heads), 8 sequences of 256 tokens,
  zero_grad + forward + cross_entropy + backward + AdamW step; tokens per second.
- train-gpt2: GPT-2 small (vocab 50257, n_ctx 1024, d 768, 12 layers, 12 heads), one sequence of 1024.
- train and infer, one process: the same steps with both libraries in one process, alternating, so that
  the machine's drifts in speed (up to 30 % within a minute on a shared VM) hit both sides alike.
- infer: the bench GPT forward alone, corvane under `no_grad`, PyTorch under `torch.no_grad()`.
- memory: peak RSS of one bench training step (model, optimizer state, graph), less the RSS after import;
  corvane plain and with `model.checkpoint_blocks = True`, against PyTorch eager.
- torch.compile: the same train step with the PyTorch model under `torch.compile` (compiled during the
  warm-up step, so compile time is excluded), own processes and alternating in one process.
- product throughput: the train step's FLOPs (forward products, twice that for the backward, attention's
  visible causal entries only) over its time, against device::gemm's GFLOP/s at the step's product shapes
  (ops.matmul under no_grad, forward and both backward shapes, weighted by their FLOPs).
- step phases: zero_grad, forward with the loss, backward and optimizer step, timed apart on each side
  (own processes); the corvane step is also split into its linear products at device::gemm's rate, its
  attention cores (fused attention over all heads, forward and backward, timed alone) and the rest.
- attention: CausalSelfAttention (d 384, 6 heads) forward + backward for 1 and for 16 sequences of 256;
  the time and memory ratios 16-to-1 should be near 16 (sequence blocks only), not 256.

- --bf16 (only these): the train step with corvane's products in bfloat16 against corvane's float32 step,
  PyTorch under torch.autocast("cpu", dtype=torch.bfloat16) and PyTorch float32 with bfloat16 products
  (set_float32_matmul_precision("medium")), and peak memory against autocast's.

    PYTHONPATH=build/<dir> python bench/bench_train.py [--rounds 3] [--threads 2] [--skip-gpt2] [--skip-compile] [--bf16]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

BENCH = dict(vocab=256, n_ctx=256, d=384, n_layers=6, n_heads=6, batch=8, seq=256)
GPT2_SMALL = dict(vocab=50257, n_ctx=1024, d=768, n_layers=12, n_heads=12, batch=1, seq=1024)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes():
    # VmHWM, not getrusage's ru_maxrss: the latter carries the parent's peak across fork + exec.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def batch_ids(cfg, seed=0):
    import numpy as np
    rng = np.random.default_rng(seed)
    n = cfg["batch"] * cfg["seq"]
    return rng.integers(0, cfg["vocab"], n).tolist(), rng.integers(0, cfg["vocab"], n).tolist()


def timed(fn, steps):
    fn()  # warm-up: first-touch allocations, optimizer state
    times = []
    for _ in range(steps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


# ---- corvane side ----

def corvane_model(cfg):
    import _corvane as cv
    config = cv.nn.GPT2Config()
    for key in ("vocab", "n_ctx", "d", "n_layers", "n_heads"):
        setattr(config, key, cfg[key])
    return cv.nn.GPT2(config, 1234)


def corvane_step(case, cfg):
    """One step of `case` (attention, infer, train, memory or memory-checkpoint) on a fresh corvane model."""
    import numpy as np
    import _corvane as cv
    if case == "attention":
        layer = cv.nn.CausalSelfAttention(cfg["d"], cfg["n_heads"], 7, True)
        x = cv.tensor(np.random.default_rng(0).standard_normal((cfg["batch"] * cfg["seq"], cfg["d"]))
                      .astype(np.float32), True)
        return lambda: cv.backward(cv.ops.mean(layer(x, cfg["seq"])), retain_graph=False)
    model = corvane_model(cfg)
    model.checkpoint_blocks = case == "memory-checkpoint"
    ids, targets = batch_ids(cfg)
    if case == "infer":
        def step():
            with cv.no_grad():
                model(ids, cfg["seq"])
        return step
    opt = cv.nn.AdamW(model.parameters(), lr=3e-4, weight_decay=0.01)

    def step():
        opt.zero_grad()
        loss = cv.ops.cross_entropy(model(ids, cfg["seq"]), targets)
        cv.backward(loss, retain_graph=False)
        opt.step()
    return step


# ---- PyTorch side: the same architecture (pre-norm blocks, tanh GELU, tied output projection) ----

def torch_model(cfg):
    import torch
    import torch.nn as tnn
    import torch.nn.functional as F

    class Block(tnn.Module):
        def __init__(self, d, h):
            super().__init__()
            self.h = h
            self.ln_1, self.ln_2 = tnn.LayerNorm(d), tnn.LayerNorm(d)
            self.c_attn, self.c_proj = tnn.Linear(d, 3 * d), tnn.Linear(d, d)
            self.c_fc, self.mlp_proj = tnn.Linear(d, 4 * d), tnn.Linear(4 * d, d)

        def attend(self, x, seq):
            rows, d = x.shape
            q, k, v = self.c_attn(x).view(rows // seq, seq, 3, self.h, d // self.h).permute(2, 0, 3, 1, 4)
            y = F.scaled_dot_product_attention(q, k, v, is_causal=True)
            return self.c_proj(y.transpose(1, 2).reshape(rows, d))

        def forward(self, x, seq):
            x = x + self.attend(self.ln_1(x), seq)
            return x + self.mlp_proj(F.gelu(self.c_fc(self.ln_2(x)), approximate="tanh"))

    class GPT(tnn.Module):
        def __init__(self):
            super().__init__()
            self.wte = tnn.Embedding(cfg["vocab"], cfg["d"])
            self.wpe = tnn.Embedding(cfg["n_ctx"], cfg["d"])
            self.h = tnn.ModuleList(Block(cfg["d"], cfg["n_heads"]) for _ in range(cfg["n_layers"]))
            self.ln_f = tnn.LayerNorm(cfg["d"])

        def forward(self, ids, seq):
            pos = torch.arange(ids.numel()) % seq
            x = self.wte(ids) + self.wpe(pos)
            for block in self.h:
                x = block(x, seq)
            return self.ln_f(x) @ self.wte.weight.t()

    torch.manual_seed(0)
    return GPT, Block


def torch_step(case, cfg, compiled=False):
    """One step of `case` on a fresh PyTorch model of the same architecture; with `compiled`, the model
    goes through torch.compile (the first call compiles)."""
    import torch
    import torch.nn.functional as F
    GPT, Block = torch_model(cfg)
    if case == "attention":
        layer = Block(cfg["d"], cfg["n_heads"])
        x = torch.randn(cfg["batch"] * cfg["seq"], cfg["d"], requires_grad=True)
        return lambda: layer.attend(x, cfg["seq"]).mean().backward()
    model = GPT()
    forward = torch.compile(model) if compiled else model
    ids_list, targets_list = batch_ids(cfg)
    ids, targets = torch.tensor(ids_list), torch.tensor(targets_list)
    if case == "infer":
        def step():
            with torch.no_grad():
                forward(ids, cfg["seq"])
        return step
    opt = torch.optim.AdamW(model.parameters(), lr=3e-4, weight_decay=0.01)

    def step():
        opt.zero_grad()
        F.cross_entropy(forward(ids, cfg["seq"]), targets).backward()
        opt.step()
    return step


def compiled_torch_step(case, cfg):
    return torch_step(case, cfg, compiled=True)


def corvane_bf16_step(case, cfg):
    """corvane's step with its products in bfloat16 (the thread's matmul_precision, so that a float32
    side alternating in the same process keeps float32)."""
    import _corvane as cv
    with cv.matmul_precision("bfloat16"):
        step = corvane_step(case, cfg)

    def bf16_step():
        with cv.matmul_precision("bfloat16"):
            step()
    return bf16_step


def torch_autocast_step(case, cfg):
    """PyTorch's step under torch.autocast("cpu", dtype=torch.bfloat16)."""
    import torch
    step = torch_step(case, cfg)

    def run():
        with torch.autocast("cpu", dtype=torch.bfloat16):
            step()
    return run


def torch_bf16_products_step(case, cfg):
    """PyTorch's float32 step with its float32 products allowed to run in bfloat16."""
    import torch
    torch.set_float32_matmul_precision("medium")
    try:
        torch.backends.mkldnn.matmul.fp32_precision = "bf16"
    except (AttributeError, RuntimeError):
        pass
    return torch_step(case, cfg)


SIDES = {"corvane": corvane_step, "torch": torch_step, "compile": compiled_torch_step,
         "corvane-bf16": corvane_bf16_step, "autocast": torch_autocast_step, "torch-bf16mm": torch_bf16_products_step}


def step_flops(cfg):
    """FLOPs of one training step: forward products (2 per multiply-add) and twice those for the backward.
    Attention counts only the causal triangle it computes (T (T + 1) / 2 scores per sequence and head)."""
    d, L, V, B, T = cfg["d"], cfg["n_layers"], cfg["vocab"], cfg["batch"], cfg["seq"]
    tokens = B * T
    linear = tokens * (12 * d * d * L + d * V)
    attention = L * B * (T * (T + 1) // 2) * d * 2  # Q·Kᵀ and P·V over all heads
    return 3 * 2 * (linear + attention)


def gemm_rate(cfg, repeats=3):
    """device::gemm's GFLOP/s at the train step's product shapes (ops.matmul under no_grad): each
    linear's forward x·w, its input gradient G·wᵀ and its weight gradient xᵀ·G, as contiguous operands."""
    import numpy as np
    import _corvane as cv
    d, V, n = cfg["d"], cfg["vocab"], cfg["batch"] * cfg["seq"]
    rng = np.random.default_rng(0)
    shapes = []
    for k, m, count in ((d, 3 * d, 1), (d, d, 1), (d, 4 * d, 1), (4 * d, d, 1)):
        shapes += [((n, k), (k, m), count), ((n, m), (m, k), count), ((k, n), (n, m), count)]
    shapes += [((n, d), (d, V), 1), ((n, V), (V, d), 1), ((V, n), (n, d), 1)]
    total_flops = total_time = 0.0
    with cv.no_grad():
        for a_shape, b_shape, count in shapes:
            a = cv.tensor(rng.standard_normal(a_shape).astype(np.float32))
            b = cv.tensor(rng.standard_normal(b_shape).astype(np.float32))
            cv.ops.matmul(a, b)
            best = min(timed_once(lambda: cv.ops.matmul(a, b)) for _ in range(repeats))
            total_flops += 2.0 * a_shape[0] * a_shape[1] * b_shape[1] * count
            total_time += best * count
    return total_flops / total_time / 1e9


def phase_times(side, cfg, steps):
    """Median seconds of each phase of the train step (zero_grad, forward with the loss, backward,
    optimizer step) on one side; on corvane also the attention cores alone (the step's fused attention
    over all heads, forward and backward, once per layer)."""
    ids, targets = batch_ids(cfg)
    extra = {}
    if side == "corvane":
        import numpy as np
        import _corvane as cv
        model = corvane_model(cfg)
        opt = cv.nn.AdamW(model.parameters(), lr=3e-4, weight_decay=0.01)

        def forward():
            return cv.ops.cross_entropy(model(ids, cfg["seq"]), targets)

        def backward(loss):
            cv.backward(loss, retain_graph=False)

        rows, d = cfg["batch"] * cfg["seq"], cfg["d"]
        values = np.random.default_rng(0).standard_normal((rows, 3 * d)).astype(np.float32)
        scale = 1.0 / (d // cfg["n_heads"]) ** 0.5
        seconds = []
        for i in range(steps + 1):
            qkv = cv.tensor(values, True)  # a fresh leaf: its gradient is handed over, not added
            t0 = time.perf_counter()
            y = cv.ops.fused_attention_heads(qkv, cfg["n_heads"], scale, cfg["seq"], True)
            cv.backward(cv.ops.mean(y), retain_graph=False)
            if i:
                seconds.append(time.perf_counter() - t0)
        extra["attention"] = cfg["n_layers"] * statistics.median(seconds)
    else:
        import torch
        import torch.nn.functional as F
        GPT, _ = torch_model(cfg)
        model = GPT()
        opt = torch.optim.AdamW(model.parameters(), lr=3e-4, weight_decay=0.01)
        ti, tt = torch.tensor(ids), torch.tensor(targets)

        def forward():
            return F.cross_entropy(model(ti, cfg["seq"]), tt)

        def backward(loss):
            loss.backward()
    times = {"zero_grad": [], "forward": [], "backward": [], "optimizer": []}
    for i in range(steps + 1):  # the first step warms up
        t0 = time.perf_counter()
        opt.zero_grad()
        t1 = time.perf_counter()
        loss = forward()
        t2 = time.perf_counter()
        backward(loss)
        t3 = time.perf_counter()
        opt.step()
        t4 = time.perf_counter()
        if i:
            for name, t in zip(times, (t1 - t0, t2 - t1, t3 - t2, t4 - t3)):
                times[name].append(t)
    return dict({name: statistics.median(t) for name, t in times.items()}, **extra)


def timed_once(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def side_worker(make_step, case, cfg, steps):
    base = rss_bytes()
    if case == "gemm":
        return gemm_rate(cfg), 0
    if case == "phases":
        return phase_times("corvane" if make_step is corvane_step else "torch", cfg, steps), 0
    step = make_step(case, cfg)
    if case.startswith("memory"):
        step()
        return 0.0, peak_rss_bytes() - base
    return timed(step, steps), peak_rss_bytes() - base


def both_worker(case, cfg, steps, sides):
    """Several sides in one process, their steps alternating, so that drifts in the machine's speed hit
    them alike: median step time of each."""
    steps_of = {side: SIDES[side](case, cfg) for side in sides}
    times = {side: [] for side in steps_of}
    for side, step in steps_of.items():
        step()  # warm-up
    for _ in range(steps):
        for side, step in steps_of.items():
            t0 = time.perf_counter()
            step()
            times[side].append(time.perf_counter() - t0)
    return {side: statistics.median(t) for side, t in times.items()}


# ---- driver ----

def run_worker(side, case, cfg, steps, threads):
    """One worker subprocess; `side` is a key of SIDES or "both:side1,side2,..." (alternating in one process)."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), CORVANE_BENCH_THREADS=str(threads))
    cmd = [sys.executable, __file__, "--worker", side, case, json.dumps(cfg), str(steps)]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def measure(case, cfg, steps, rounds, threads, sides=("corvane", "torch")):
    results = {side: [] for side in sides}
    for _ in range(rounds):
        for side in sides:
            results[side].append(run_worker(side, case, cfg, steps, threads))
    return {side: (statistics.median(r["seconds"] for r in rs), statistics.median(r["peak"] for r in rs))
            for side, rs in results.items()}


def bf16_lines(args, n_bench, mib):
    """The bench GPT step with bfloat16 products: against corvane's float32 step and PyTorch's faster
    bfloat16 step (autocast, or float32 with bfloat16 products), and peak memory against autocast's."""
    import _corvane as cv
    print(f"bfloat16 kernels: {cv.bf16_kernel_family()}")
    sides = ("corvane-bf16", "corvane", "autocast", "torch-bf16mm")
    m = measure("train", BENCH, args.steps, args.rounds, args.threads, sides)
    tps = {side: n_bench / m[side][0] for side in sides}
    best = max(("autocast", "torch-bf16mm"), key=lambda s: tps[s])
    print(f"{'train step bf16, bench GPT 8x256':<40} " + "  ".join(f"{s} {tps[s]:7.0f} tok/s" for s in sides))
    print(f"{'  bf16 / own float32 (>= 2.5)':<40} {tps['corvane-bf16'] / tps['corvane']:5.2f}")
    print(f"{'  bf16 / torch fastest bf16 (>= 1.5)':<40} {tps['corvane-bf16'] / tps[best]:5.2f} (torch's best: {best})")
    mem = measure("memory", BENCH, 1, 1, args.threads, ("corvane-bf16", "autocast"))
    cv_mem, pt_mem = mem["corvane-bf16"][1] * mib, mem["autocast"][1] * mib
    print(f"{'peak RSS of one bf16 train step':<40} corvane {cv_mem:7.0f} MiB   autocast {pt_mem:7.0f} MiB   "
          f"ratio {cv_mem / pt_mem:5.2f} (<= 1 wanted)")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        side, case, cfg, steps = sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), int(sys.argv[5])
        if not side.startswith("corvane"):
            import torch
            torch.set_num_threads(int(os.environ["CORVANE_BENCH_THREADS"]))
        if side.startswith("both:"):
            print(json.dumps(both_worker(case, cfg, steps, side[len("both:"):].split(","))))
            return
        seconds, peak = side_worker(SIDES[side], case, cfg, steps)
        print(json.dumps({"seconds": seconds, "peak": peak}))
        return

    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--steps", type=int, default=3)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--skip-gpt2", action="store_true")
    ap.add_argument("--skip-compile", action="store_true")
    ap.add_argument("--bf16", action="store_true", help="only the bfloat16 figures")
    args = ap.parse_args()
    import torch
    print(f"threads {args.threads}, torch {torch.__version__}, load average {os.getloadavg()[0]:.2f}, "
          f"{args.rounds} rounds alternating sides, median of {args.steps} steps after one warm-up")
    mib = 1 / (1 << 20)

    n_bench = BENCH["batch"] * BENCH["seq"]

    def tokens_line(label, case, cfg, rounds, peer="torch"):
        m = measure(case, cfg, args.steps, rounds, args.threads, ("corvane", peer))
        n = cfg["batch"] * cfg["seq"]
        cv_tps, pt_tps = n / m["corvane"][0], n / m[peer][0]
        print(f"{label:<40} corvane {cv_tps:9.0f} tok/s  {peer:<7} {pt_tps:9.0f} tok/s  "
              f"ratio {cv_tps / pt_tps:5.2f}")
        return m["corvane"][0]

    def alternating_line(case, peers=("torch",)):
        sides = ("corvane",) + tuple(peers)
        both = run_worker("both:" + ",".join(sides), case, BENCH, 4 * args.steps, args.threads)
        for peer in peers:
            print(f"{'  same, one process, alternating':<40} corvane {n_bench / both['corvane']:9.0f} tok/s  "
                  f"{peer:<7} {n_bench / both[peer]:9.0f} tok/s  ratio {both[peer] / both['corvane']:5.2f} "
                  f"(median of {4 * args.steps} steps each)")
        return both["corvane"]

    if args.bf16:
        bf16_lines(args, n_bench, mib)
        return
    step_s = [tokens_line("train step, bench GPT 8x256 (>= 1.25)", "train", BENCH, args.rounds)]
    compile_error = None
    if not args.skip_compile:
        try:
            tokens_line("  against torch.compile (>= 1.1)", "train", BENCH, args.rounds, peer="compile")
        except subprocess.CalledProcessError as e:
            lines = (e.stderr or "").strip().splitlines()
            compile_error = lines[-1] if lines else f"exit status {e.returncode}"
            print(f"  torch.compile does not work here: {compile_error}")
    peers = ("torch",) if args.skip_compile or compile_error else ("torch", "compile")
    step_s.append(alternating_line("train", peers))
    if not args.skip_gpt2:
        tokens_line("train step, GPT-2 small 1x1024 (>= 2)", "train", GPT2_SMALL, 1)
    tokens_line("forward (no_grad), bench GPT 8x256", "infer", BENCH, args.rounds)
    alternating_line("infer")

    m = measure("memory", BENCH, 1, 1, args.threads)
    cv_mem, pt_mem = m["corvane"][1] * mib, m["torch"][1] * mib
    print(f"{'peak RSS of one bench train step':<40} corvane {cv_mem:7.0f} MiB   torch {pt_mem:7.0f} MiB   "
          f"ratio {cv_mem / pt_mem:5.2f} (<= 1 wanted)")
    ck = measure("memory-checkpoint", BENCH, 1, 1, args.threads, ("corvane",))
    ck_mem = ck["corvane"][1] * mib
    print(f"{'  same, checkpoint_blocks':<40} corvane {ck_mem:7.0f} MiB   torch {pt_mem:7.0f} MiB   "
          f"ratio {ck_mem / pt_mem:5.2f} (<= 0.6 wanted)")

    rate = run_worker("corvane", "gemm", BENCH, 1, args.threads)["seconds"]
    step_time = statistics.median(step_s)
    reached = step_flops(BENCH) / step_time / 1e9
    print(f"{'product throughput of the train step':<40} {reached:6.1f} GFLOP/s of device::gemm's {rate:6.1f} "
          f"at the step's shapes: {reached / rate:5.2f} ({step_flops(BENCH) / 1e9:.1f} GFLOP per step, "
          f"{step_time:.3f} s)")

    # Where the time goes: the step's phases on each side, and the corvane step split into its linear
    # products (at device::gemm's rate), its attention cores and the rest (element-wise and row passes,
    # optimizer, graph, serial sections).
    phases = {side: [run_worker(side, "phases", BENCH, 2 * args.steps, args.threads)["seconds"]
                     for _ in range(args.rounds)] for side in ("corvane", "torch")}
    ph = {side: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for side, rs in phases.items()}
    for side in ("corvane", "torch"):
        p = ph[side]
        print(f"step phases, {side:<7} (ms)             zero_grad {p['zero_grad'] * 1e3:5.1f}  forward "
              f"{p['forward'] * 1e3:6.1f}  backward {p['backward'] * 1e3:6.1f}  optimizer {p['optimizer'] * 1e3:5.1f}")
    p = ph["corvane"]
    total = p["zero_grad"] + p["forward"] + p["backward"] + p["optimizer"]
    d, L, V, n = BENCH["d"], BENCH["n_layers"], BENCH["vocab"], BENCH["batch"] * BENCH["seq"]
    linear = 3 * 2 * n * (12 * d * d * L + d * V) / (rate * 1e9)
    print(f"{'  corvane step split (ms)':<40} linear products at device::gemm's rate {linear * 1e3:5.1f}, "
          f"attention cores {p['attention'] * 1e3:5.1f}, the rest {(total - linear - p['attention']) * 1e3:5.1f} "
          f"(of {total * 1e3:.1f})")

    one = measure("attention", dict(BENCH, batch=1), args.steps, args.rounds, args.threads)
    many = measure("attention", dict(BENCH, batch=16), args.steps, 1, args.threads)
    for side in ("corvane", "torch"):
        t_ratio = many[side][0] / one[side][0]
        m_ratio = many[side][1] / max(one[side][1], 1)
        print(f"attention fwd+bwd 16x256 vs 1x256, {side:<7} time x{t_ratio:5.1f} "
              f"({one[side][0] * 1e3:.1f} -> {many[side][0] * 1e3:.1f} ms), "
              f"memory x{m_ratio:5.1f} ({one[side][1] * mib:.0f} -> {many[side][1] * mib:.0f} MiB)")


if __name__ == "__main__":
    main()
