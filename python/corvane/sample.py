"""Sampling bytes from a trained byte-level GPT:

    python -m corvane.sample CHECKPOINT --prompt "def " --bytes 300 --temperature 0.8 --top-k 40 --seed 0

The model runs under no_grad; each new byte is drawn from the logits of the last position given the
most recent n_ctx bytes.
"""
import argparse
import sys

import numpy as np

import _corvane

from . import checkpoint
from .errors import InputError, run_cli


def generate(model, n_ctx, prompt, n_bytes, temperature=0.8, top_k=40, seed=0):
    """prompt (bytes) followed by n_bytes sampled bytes. temperature 0 picks the most likely byte;
    top_k 0 samples from all 256."""
    rng = np.random.default_rng(seed)
    out = list(prompt)
    with _corvane.no_grad():
        for _ in range(n_bytes):
            context = out[-n_ctx:]
            logits = model(context, 0).data[-1].astype(np.float64)
            if temperature == 0:
                out.append(int(np.argmax(logits)))
                continue
            logits = logits / temperature
            if 0 < top_k < logits.size:
                logits[logits < np.partition(logits, -top_k)[-top_k]] = -np.inf
            p = np.exp(logits - logits.max())
            out.append(int(rng.choice(logits.size, p=p / p.sum())))
    return bytes(out)


def parse_args(argv):
    p = argparse.ArgumentParser(prog="python -m corvane.sample", description="Sample text from a checkpoint.")
    p.add_argument("checkpoint", help="checkpoint directory written by python -m corvane.train")
    p.add_argument("--prompt", default="def ", help="text the sample continues (default: %(default)r)")
    p.add_argument("--bytes", type=int, default=300, help="number of bytes to generate (default: %(default)s)")
    p.add_argument("--temperature", type=float, default=0.8, help="0 picks the likeliest byte (default: %(default)s)")
    p.add_argument("--top-k", type=int, default=40, help="sample among the k likeliest bytes, 0 for all (default: %(default)s)")
    p.add_argument("--seed", type=int, default=0, help="seed of the sampler (default: %(default)s)")
    return p.parse_args(argv)


def check_sampling(prompt, n_bytes, temperature, top_k, seed):
    if not prompt:
        raise InputError("--prompt must not be empty")
    if n_bytes < 0:
        raise InputError(f"--bytes must be >= 0, got {n_bytes}")
    if not temperature >= 0 or temperature == float("inf"):
        raise InputError(f"--temperature must be a finite number >= 0, got {temperature}")
    if top_k < 0:
        raise InputError(f"--top-k must be >= 0, got {top_k}")
    if seed < 0:
        raise InputError(f"--seed must be >= 0, got {seed}")


def main(argv=None):
    args = parse_args(argv)
    prompt = args.prompt.encode("utf-8", errors="surrogateescape")
    check_sampling(prompt, args.bytes, args.temperature, args.top_k, args.seed)
    meta = checkpoint.load_meta(args.checkpoint)
    model = checkpoint.load_model(args.checkpoint, meta)
    text = generate(model, meta["model"]["n_ctx"], prompt, args.bytes, args.temperature, args.top_k, args.seed)
    sys.stdout.write(text.decode("utf-8", errors="replace") + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(run_cli(main, "corvane.sample"))
