"""Sampling text from a trained GPT, printed as it is generated:

    python -m corvane.sample CHECKPOINT --prompt "def " --bytes 300 --temperature 0.8 --top-k 40 --seed 0
    python -m corvane.sample path/to/gpt2 --prompt "Hello" --max-new-tokens 40 --temperature 0

CHECKPOINT is a directory written by python -m corvane.train (byte-level or BPE, as it was trained) or
a Hugging Face GPT-2 directory (config.json, model.safetensors and tokenizer.json or vocab.json with
merges.txt). Tokens come from corvane.generate_stream: the prompt runs once, each new token costs one
position through the key/value cache, and past the context the window of the last n_ctx tokens slides.
"""
import argparse
import itertools
import os
import sys

from . import checkpoint, generation
from . import tokenizer as tokenizers_
from .errors import InputError, run_cli
from .hf import load_hf_gpt2


def generate(model, n_ctx, prompt, n_bytes, temperature=0.8, top_k=40, seed=0):
    """prompt (bytes) followed by n_bytes sampled bytes of a byte-level model. temperature 0 picks the
    most likely byte; top_k 0 samples from all 256. n_ctx is the model's context (kept for callers;
    the cache knows it)."""
    del n_ctx
    if n_bytes == 0:
        return bytes(prompt)
    return bytes(prompt) + bytes(generation.generate(model, list(prompt), n_bytes, temperature, top_k, seed=seed))


def parse_args(argv):
    p = argparse.ArgumentParser(prog="python -m corvane.sample", description="Sample text from a checkpoint.")
    p.add_argument("checkpoint", help="checkpoint directory written by python -m corvane.train, or a Hugging Face "
                                      "GPT-2 directory")
    p.add_argument("--prompt", default="def ", help="text the sample continues (default: %(default)r)")
    p.add_argument("--max-new-tokens", "--bytes", dest="tokens", type=int, default=300,
                   help="number of tokens to generate; bytes for a byte-level model (default: %(default)s)")
    p.add_argument("--temperature", type=float, default=0.8, help="0 picks the likeliest token (default: %(default)s)")
    p.add_argument("--top-k", type=int, default=40,
                   help="sample among the k likeliest tokens, 0 for all (default: %(default)s)")
    p.add_argument("--top-p", type=float, default=1.0,
                   help="sample among the likeliest tokens holding this probability (default: %(default)s)")
    p.add_argument("--stop", type=int, action="append", metavar="ID",
                   help="token id that ends the sample (repeatable; printed text stops before it)")
    p.add_argument("--seed", type=int, default=0, help="seed of the sampler (default: %(default)s)")
    return p.parse_args(argv)


def check_sampling(prompt, n_bytes, temperature, top_k, seed, top_p=1.0):
    if not prompt:
        raise InputError("--prompt must not be empty")
    if n_bytes < 0:
        raise InputError(f"--max-new-tokens must be >= 0, got {n_bytes}")
    if not temperature >= 0 or temperature == float("inf"):
        raise InputError(f"--temperature must be a finite number >= 0, got {temperature}")
    if top_k < 0:
        raise InputError(f"--top-k must be >= 0, got {top_k}")
    if not 0 < top_p <= 1:
        raise InputError(f"--top-p must lie in (0, 1], got {top_p}")
    if seed < 0:
        raise InputError(f"--seed must be >= 0, got {seed}")


def load(directory):
    """(model, tokenizer) of a training checkpoint or of a Hugging Face GPT-2 directory."""
    if checkpoint.is_checkpoint(directory) or not os.path.isfile(os.path.join(directory, "config.json")):
        meta = checkpoint.load_meta(directory)
        tokenizer = checkpoint.load_tokenizer(directory, meta)
        return checkpoint.load_model(directory, meta), tokenizer
    try:
        model, tokenizer = load_hf_gpt2(directory, return_tokenizer=True)
    except (OSError, ValueError, RuntimeError) as e:
        raise InputError(str(e)) from None
    if tokenizer is None:
        raise InputError(f"{directory} has neither {tokenizers_.TOKENIZER_FILE} nor vocab.json with merges.txt")
    return model, tokenizer


def stream_sample(model, tokenizer, prompt, args, out):
    """Writes the prompt, then the text of each new token as it comes, then a newline."""
    try:
        prompt_ids = tokenizer.encode(prompt)
    except ValueError as e:
        raise InputError(f"--prompt: {e}") from None
    if not prompt_ids:
        raise InputError("--prompt encodes to no tokens")
    stops = frozenset(args.stop or ())
    try:
        new = generation.generate_stream(model, prompt_ids, args.tokens, args.temperature, args.top_k, args.top_p,
                                         args.seed, stops)
    except ValueError as e:
        raise InputError(str(e)) from None
    shown = itertools.takewhile(lambda i: i not in stops, new)
    for piece in tokenizers_.stream_text(tokenizer, itertools.chain(prompt_ids, shown)):
        out.write(piece)
        out.flush()
    out.write("\n")
    out.flush()


def main(argv=None):
    args = parse_args(argv)
    check_sampling(args.prompt, args.tokens, args.temperature, args.top_k, args.seed, args.top_p)
    model, tokenizer = load(args.checkpoint)
    stream_sample(model, tokenizer, args.prompt, args, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(run_cli(main, "corvane.sample"))
