"""Atheris (libFuzzer for Python) target: the training-checkpoint loader of corvane.checkpoint on an
arbitrary directory. The input holds the directory's files joined by SEPARATOR, in the order of FILES
(missing trailing parts mean missing files). Loading the metadata, the tokenizer, the model and the
optimizer state must succeed or refuse with InputError; any other exception is a finding.

    python fuzz/checkpoint_dir.py [libFuzzer flags] CORPUS_DIR...
"""
import os
import sys
import tempfile

import atheris
import numpy  # noqa: F401  (imported first: only corvane's own code is instrumented)

import _corvane  # noqa: F401

with atheris.instrument_imports(include=["corvane"]):
    from corvane import checkpoint, variants
    from corvane.errors import InputError

from split_files import write_files

FILES = ("checkpoint.json", "model.safetensors", "optimizer.safetensors", "tokenizer.json")
_DIR = os.path.join(tempfile.mkdtemp(prefix="corvane-fuzz-checkpoint-"), "ck")


def test_one_input(data):
    write_files(data, _DIR, FILES)
    try:
        meta = checkpoint.load_meta(_DIR)
        checkpoint.load_tokenizer(_DIR, meta)
        model = checkpoint.load_model(_DIR, meta)
        optimizer = variants.build_optimizer(model, checkpoint.variant_of(meta), 1e-3, 0.01)
        checkpoint.load_optimizer_state(_DIR, meta, optimizer)
    except InputError:
        return


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
