"""Generation and inference at GPT-2 small shapes: corvane against transformers, same threads, same run.

A randomly initialised transformers GPT2LMHeadModel (vocab 50257, n_ctx 1024, d 768, 12 layers, 12 heads)
is saved with save_pretrained into a temporary directory (no download) and loaded by both sides: corvane
through load_hf_gpt2, transformers through from_pretrained. Every round runs each side in a fresh process
of its own, one after the other (the two libraries' OpenMP pools in one process steal each other's cores
while the other side's threads spin), so that background load hits them alike; each figure is the median
over the rounds and the ratio is corvane's speed over transformers'.

- forward: one no-grad forward over 512 tokens (corvane under no_grad, transformers under torch.no_grad).
- time to first token: a 256-token prompt to the first new id (corvane: generate_stream; transformers:
  generate with max_new_tokens=1).
- generate: 64 new tokens after a 256-token prompt, greedy; tokens per second = 64 / wall time of the call.
- per-token time at a 64- and a 960-token context: (time for 1 + n new tokens - time for 1) / n, n = 16.
Each worker warms its side up once, then takes the best of two calls of every figure.

--bf16: the generate figure alone, for corvane in float32 and with bfloat16 products (its weights read
as packed bfloat16 copies), and transformers in float32 and as a bfloat16 model; with the weight bytes
corvane's decode step reads per token and the bandwidth that implies.

    python bench/bench_generate.py [--rounds 3] [--threads 2] [--bf16]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

N_PER = 16
SIDES = ("corvane", "transformers", "corvane-bf16", "transformers-bf16")
MODELS = []  # the corvane model a worker loaded


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--bf16", action="store_true", help="bfloat16 decoding figures only")
    p.add_argument("--worker", choices=SIDES, help=argparse.SUPPRESS)
    p.add_argument("--model", help=argparse.SUPPRESS)
    return p.parse_args()


def workload():
    import numpy as np
    rng = np.random.default_rng(0)
    prompt = rng.integers(0, 50257, 256).tolist()
    fwd_ids = rng.integers(0, 50257, 512).tolist()
    contexts = {64: rng.integers(0, 50257, 64).tolist(), 960: rng.integers(0, 50257, 960).tolist()}
    return prompt, fwd_ids, contexts


def side_functions(side, model_dir, threads):
    """(generate(ids, n) -> new ids, first(ids), forward()) for one library."""
    _, fwd_ids, _ = workload()
    if side.startswith("corvane"):
        import corvane
        cv = corvane.load_hf_gpt2(model_dir)
        if side == "corvane-bf16":
            corvane.set_matmul_precision("bfloat16")
        MODELS.append(cv)

        def forward():
            with corvane.no_grad():
                cv(fwd_ids, 0)

        return (lambda ids, n: corvane.generate(cv, ids, n, temperature=0),
                lambda ids: next(corvane.generate_stream(cv, ids, 1, temperature=0)), forward)
    import torch
    import transformers
    torch.set_num_threads(threads)
    transformers.logging.set_verbosity_error()
    hf = transformers.GPT2LMHeadModel.from_pretrained(model_dir).eval()
    if side == "transformers-bf16":
        hf = hf.to(torch.bfloat16)

    def generate(ids, n):
        with torch.no_grad():
            return hf.generate(torch.tensor([ids]), max_new_tokens=n, min_new_tokens=n, do_sample=False,
                               pad_token_id=0)[0, len(ids):].tolist()

    def forward():
        with torch.no_grad():
            hf(torch.tensor([fwd_ids]))

    return generate, lambda ids: generate(ids, 1), forward


def worker(side, model_dir, threads, generate_only):
    prompt, _, contexts = workload()
    generate, first, forward = side_functions(side, model_dir, threads)

    def clock(fn, *a):
        best = float("inf")
        for _ in range(2):
            t0 = time.perf_counter()
            fn(*a)
            best = min(best, time.perf_counter() - t0)
        return best

    ids = generate(prompt, 64)  # warm-up, and the ids the two sides must agree on
    if generate_only:
        figures = {"generate 64 after 256 (tok/s)": 64 / clock(generate, prompt, 64)}
        if side == "corvane-bf16":
            # The packed copies are the weights a decode step reads.
            figures["weight bytes read per token (MB)"] = sum(p.cache_bytes for p in MODELS[0].parameters()) / 1e6
        print(json.dumps({"ids": ids, "figures": figures}))
        return
    figures = {"forward 512 tokens (tok/s)": 512 / clock(forward),
               "time to first token, 256-token prompt (ms)": 1e3 * clock(first, prompt),
               "generate 64 after 256 (tok/s)": 64 / clock(generate, prompt, 64)}
    for n_ctx, ctx in contexts.items():
        one, more = clock(generate, ctx, 1), clock(generate, ctx, 1 + N_PER)
        figures[f"per-token time at {n_ctx} context (ms)"] = 1e3 * (more - one) / N_PER
    print(json.dumps({"ids": ids, "figures": figures}))


def main():
    args = parse_args()
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    if args.worker:
        worker(args.worker, args.model, args.threads, args.bf16)
        return
    sides = SIDES if args.bf16 else SIDES[:2]
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, "-c", (
            "import torch, transformers\n"
            "transformers.logging.set_verbosity_error()\n"
            "torch.manual_seed(0)\n"
            f"transformers.GPT2LMHeadModel(transformers.GPT2Config()).save_pretrained({tmp!r})\n")],
            check=True, stderr=subprocess.DEVNULL)
        figures, ids = {}, {}
        for r in range(args.rounds):
            for side in sides:
                out = subprocess.run([sys.executable, __file__, "--worker", side, "--model", tmp,
                                      "--threads", str(args.threads)] + (["--bf16"] if args.bf16 else []),
                                     check=True, capture_output=True, text=True)
                result = json.loads(out.stdout.strip().splitlines()[-1])
                ids[side] = result["ids"]
                for name, value in result["figures"].items():
                    figures.setdefault(name, {}).setdefault(side, []).append(value)
            print(f"round {r + 1}/{args.rounds} done", file=sys.stderr, flush=True)

    if args.bf16:
        bf16_table(args, figures)
        return
    print(f"GPT-2 small shapes, random weights, {args.threads} threads, each side in its own processes, "
          f"median of {args.rounds} rounds (best of 2 calls each); greedy ids identical: "
          f"{ids['corvane'] == ids['transformers']}")
    print("| figure | corvane | transformers | corvane speed / transformers |")
    print("|---|---|---|---|")
    for name, sides in figures.items():
        c, h = statistics.median(sides["corvane"]), statistics.median(sides["transformers"])
        speed = c / h if "tok/s" in name else h / c
        print(f"| {name} | {c:.1f} | {h:.1f} | {speed:.2f} |")
    grow = {s: statistics.median(figures["per-token time at 960 context (ms)"][s])
            / statistics.median(figures["per-token time at 64 context (ms)"][s]) for s in ("corvane", "transformers")}
    print(f"per-token time 960 / 64 context: corvane {grow['corvane']:.2f}, transformers {grow['transformers']:.2f}")


def bf16_table(args, figures):
    rate = {s: statistics.median(figures["generate 64 after 256 (tok/s)"][s]) for s in SIDES}
    mb = statistics.median(figures["weight bytes read per token (MB)"]["corvane-bf16"])
    best = max(("transformers", "transformers-bf16"), key=lambda s: rate[s])
    print(f"GPT-2 small, 64 new tokens after 256, greedy, {args.threads} threads, own processes, median of "
          f"{args.rounds} rounds (best of 2 calls each)")
    print("| side | tok/s |")
    print("|---|---|")
    for s in SIDES:
        print(f"| {s} | {rate[s]:.1f} |")
    print(f"corvane bf16 / corvane float32: {rate['corvane-bf16'] / rate['corvane']:.2f} (>= 1.8 wanted)")
    print(f"corvane bf16 / {best}: {rate['corvane-bf16'] / rate[best]:.2f} (>= 2.0 wanted)")
    print(f"weights read per token: {mb:.0f} MB bfloat16 (float32: {2 * mb:.0f} MB); at "
          f"{rate['corvane-bf16']:.1f} tok/s that is {mb * rate['corvane-bf16'] / 1e3:.1f} GB/s")


if __name__ == "__main__":
    main()
