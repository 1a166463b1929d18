"""Sample text from a trained GPT, printed as it is generated: a checkpoint of corvane.train (byte-level
or BPE, as it was trained) or a Hugging Face GPT-2 directory.

examples:
    python -m corvane.sample runs/bytegpt --prompt "def " --max-new-tokens 300 --temperature 0.8 --top-k 40
    python -m corvane.sample path/to/gpt2 --prompt "Hello" --max-new-tokens 40 --temperature 0

A Hugging Face GPT-2 directory holds config.json, model.safetensors and tokenizer.json or vocab.json with
merges.txt. Tokens come from corvane.generate_stream: the prompt runs once, each new token costs one
position through the key/value cache, and past the context the window of the last n_ctx tokens slides.
"""
from __future__ import annotations

import argparse
import itertools
import os
import sys
from typing import IO, Any

import _corvane

from . import checkpoint, flags, generation
from . import tokenizer as tokenizers_
from .errors import InputError, run_cli
from .hf import load_hf_gpt2

PROG = "corvane.sample"


def generate(model: Any, n_ctx: int, prompt: bytes, n_bytes: int, temperature: float = 0.8, top_k: int = 40,
             seed: int = 0) -> bytes:
    """prompt (bytes) followed by n_bytes sampled bytes of a byte-level model. temperature 0 picks the
    most likely byte; top_k 0 samples from all 256. n_ctx is the model's context (kept for callers;
    the cache knows it)."""
    del n_ctx
    if n_bytes == 0:
        return bytes(prompt)
    return bytes(prompt) + bytes(generation.generate(model, list(prompt), n_bytes, temperature, top_k, seed=seed))


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = flags.parser(PROG, __doc__.split("\nA Hugging Face")[0])
    p.add_argument("checkpoint", help="checkpoint directory written by python -m corvane.train, or a Hugging Face "
                                      "GPT-2 directory")
    # Without a model to seed, --seed here has always meant the sampler's seed.
    flags.add(p, (*flags.SAMPLING, "stop"), flags.SAMPLE_DEFAULTS, aliases={"sample_seed": ("--seed",)})
    flags.add(p, ("precision",), {"precision": "float32"})
    return p.parse_args(argv)


def load(directory: str) -> tuple[Any, tokenizers_.Tokenizer]:
    """(model, tokenizer) of a training checkpoint or of a Hugging Face GPT-2 directory."""
    if checkpoint.is_checkpoint(directory) or not os.path.isfile(os.path.join(directory, "config.json")):
        meta = checkpoint.load_meta(directory)
        tokenizer = checkpoint.load_tokenizer(directory, meta)
        return checkpoint.load_model(directory, meta), tokenizer
    try:
        model, hf_tokenizer = load_hf_gpt2(directory, return_tokenizer=True)
    except (OSError, ValueError, RuntimeError, IndexError) as e:  # IndexError: the reader's short data_offsets
        raise InputError(str(e)) from None
    if hf_tokenizer is None:
        raise InputError(f"{directory} has neither {tokenizers_.TOKENIZER_FILE} nor vocab.json with merges.txt")
    return model, hf_tokenizer


def stream_sample(model: Any, tokenizer: tokenizers_.Tokenizer, prompt: str, args: argparse.Namespace,
                  out: IO[str]) -> None:
    """Writes the prompt, then the text of each new token as it comes, then a newline."""
    try:
        prompt_ids = tokenizer.encode(prompt)
    except ValueError as e:
        raise InputError(f"--prompt: {e}") from None
    if not prompt_ids:
        raise InputError("--prompt encodes to no tokens")
    stops = frozenset(args.stop or ())
    try:
        new = generation.generate_stream(model, prompt_ids, args.max_new_tokens, args.temperature, args.top_k,
                                         args.top_p, args.sample_seed, stops)
    except ValueError as e:
        raise InputError(str(e)) from None
    shown = itertools.takewhile(lambda i: i not in stops, new)
    for piece in tokenizers_.stream_text(tokenizer, itertools.chain(prompt_ids, shown)):
        out.write(piece)
        out.flush()
    out.write("\n")
    out.flush()


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    flags.check_sampling(args)
    model, tokenizer = load(args.checkpoint)
    with _corvane.matmul_precision(args.precision):
        stream_sample(model, tokenizer, args.prompt, args, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(run_cli(main, PROG))
