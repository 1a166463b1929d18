"""Atheris (libFuzzer for Python) target: the Hugging Face config reader of corvane.hf on arbitrary
config.json bytes. The reader must return a GPT2Config or refuse with its own ValueError
("load_hf_gpt2: ..."); any other exception is a finding.

    python fuzz/hf_config.py [libFuzzer flags] CORPUS_DIR...
"""
import os
import sys
import tempfile

import atheris
import numpy  # noqa: F401  (imported first: only corvane's own code is instrumented)

import _corvane  # noqa: F401

with atheris.instrument_imports(include=["corvane"]):
    from corvane import hf

_PATH = os.path.join(tempfile.mkdtemp(prefix="corvane-fuzz-hf-"), "config.json")


def test_one_input(data):
    with open(_PATH, "wb") as f:
        f.write(data)
    try:
        config = hf._config_from_hf(hf._read_config(_PATH), _PATH)
    except ValueError as e:
        if not str(e).startswith("load_hf_gpt2: "):
            raise
        return
    assert min(config.vocab, config.n_ctx, config.d, config.n_layers, config.n_heads) >= 1
    assert config.d % config.n_heads == 0


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
