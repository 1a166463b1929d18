"""Generation and inference at GPT-2 small shapes: corvane against transformers, same process, same threads.

A randomly initialised transformers GPT2LMHeadModel (vocab 50257, n_ctx 1024, d 768, 12 layers, 12 heads)
is saved with save_pretrained into a temporary directory (no download) and loaded by both sides: corvane
through load_hf_gpt2, transformers through from_pretrained. The two sides alternate within every round so
that background load hits them alike; each figure is the median over the rounds and the ratio is
corvane's speed over transformers'.

- forward: one no-grad forward over 512 tokens (corvane under no_grad, transformers under torch.no_grad).
- time to first token: a 256-token prompt to the first new id (corvane: generate_stream; transformers:
  generate with max_new_tokens=1).
- generate: 64 new tokens after a 256-token prompt, greedy; tokens per second = 64 / wall time of the call.
- per-token time at a 64- and a 960-token context: (time for 1 + n new tokens - time for 1) / n, n = 16.

    python bench/bench_generate.py [--rounds 3] [--threads 2]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--threads", type=int, default=2)
    return p.parse_args()


def main():
    args = parse_args()
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    import numpy as np
    import torch
    import transformers

    import corvane

    torch.set_num_threads(args.threads)
    transformers.logging.set_verbosity_error()
    torch.manual_seed(0)
    with tempfile.TemporaryDirectory() as tmp:
        transformers.GPT2LMHeadModel(transformers.GPT2Config()).save_pretrained(tmp)
        hf = transformers.GPT2LMHeadModel.from_pretrained(tmp).eval()
        cv = corvane.load_hf_gpt2(tmp)
    rng = np.random.default_rng(0)
    prompt = rng.integers(0, 50257, 256).tolist()
    fwd_ids = rng.integers(0, 50257, 512).tolist()
    contexts = {64: rng.integers(0, 50257, 64).tolist(), 960: rng.integers(0, 50257, 960).tolist()}
    n_per = 16

    def hf_generate(ids, n):
        with torch.no_grad():
            return hf.generate(torch.tensor([ids]), max_new_tokens=n, min_new_tokens=n, do_sample=False,
                               pad_token_id=0)[0, len(ids):].tolist()

    def cv_generate(ids, n):
        return corvane.generate(cv, ids, n, temperature=0)

    def cv_first(ids):
        return next(corvane.generate_stream(cv, ids, 1, temperature=0))

    def hf_forward():
        with torch.no_grad():
            hf(torch.tensor([fwd_ids]))

    def cv_forward():
        with corvane.no_grad():
            cv(fwd_ids, 0)

    def clock(fn, *a):
        t0 = time.perf_counter()
        fn(*a)
        return time.perf_counter() - t0

    same = cv_generate(prompt, 64) == hf_generate(prompt, 64)  # also a warm-up of both sides
    figures = {}

    def record(name, side, value):
        figures.setdefault(name, {}).setdefault(side, []).append(value)

    for r in range(args.rounds):
        for side, gen, first, fwd in (("corvane", cv_generate, cv_first, cv_forward),
                                      ("transformers", hf_generate, lambda ids: hf_generate(ids, 1), hf_forward)):
            record("forward 512 tokens (tok/s)", side, 512 / clock(fwd))
            record("time to first token, 256-token prompt (ms)", side, 1e3 * clock(first, prompt))
            record("generate 64 after 256 (tok/s)", side, 64 / clock(gen, prompt, 64))
            for n_ctx, ids in contexts.items():
                one = clock(gen, ids, 1)
                more = clock(gen, ids, 1 + n_per)
                record(f"per-token time at {n_ctx} context (ms)", side, 1e3 * (more - one) / n_per)
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr, flush=True)

    print(f"GPT-2 small shapes, random weights, {args.threads} threads, median of {args.rounds} rounds; "
          f"greedy ids identical: {same}")
    print(f"| figure | corvane | transformers | corvane speed / transformers |")
    print(f"|---|---|---|---|")
    for name, sides in figures.items():
        c, h = statistics.median(sides["corvane"]), statistics.median(sides["transformers"])
        speed = c / h if "tok/s" in name else h / c
        print(f"| {name} | {c:.1f} | {h:.1f} | {speed:.2f} |")
    grow = {s: statistics.median(figures["per-token time at 960 context (ms)"][s])
            / statistics.median(figures["per-token time at 64 context (ms)"][s]) for s in ("corvane", "transformers")}
    print(f"per-token time 960 / 64 context: corvane {grow['corvane']:.2f}, transformers {grow['transformers']:.2f}")


if __name__ == "__main__":
    main()
