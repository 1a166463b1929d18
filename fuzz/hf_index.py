"""Atheris (libFuzzer for Python) target: load_hf_gpt2 on a sharded Hugging Face directory whose
model.safetensors.index.json and two shards come from the input (joined by SEPARATOR, in the order of
FILES), beside a fixed config.json of a one-layer GPT-2 of width 4. Loading must give an nn.GPT2 or
refuse with load_hf_gpt2's ValueError or FileNotFoundError ("load_hf_gpt2: ..."), load_state_dict's
RuntimeError, or the safetensors reader's RuntimeError or IndexError; no path outside the directory may be read.
Any other exception is a finding.

    python fuzz/hf_index.py [libFuzzer flags] CORPUS_DIR...
"""
import json
import os
import sys
import tempfile

import atheris
import numpy  # noqa: F401  (imported first: only corvane's own code is instrumented)

import _corvane

with atheris.instrument_imports(include=["corvane"]):
    from corvane import hf

from split_files import write_files

FILES = ("model.safetensors.index.json", "a.safetensors", "b.safetensors")
CONFIG = {"model_type": "gpt2", "vocab_size": 5, "n_positions": 4, "n_embd": 4, "n_layer": 1, "n_head": 1}
_DIR = os.path.join(tempfile.mkdtemp(prefix="corvane-fuzz-hf-index-"), "gpt2")
_real_load = _corvane.load_safetensors


def _load_inside(path):
    # The reader must only be pointed at files of the directory.
    if os.path.dirname(os.path.abspath(path)) != _DIR:
        raise AssertionError(f"load_hf_gpt2 read {path}, outside {_DIR}")
    return _real_load(path)


hf._corvane.load_safetensors = _load_inside


def test_one_input(data):
    write_files(data, _DIR, FILES, {"config.json": json.dumps(CONFIG).encode()})
    try:
        model = hf.load_hf_gpt2(_DIR)
    except (ValueError, FileNotFoundError) as e:
        if not str(e).startswith("load_hf_gpt2: "):
            raise
        return
    except RuntimeError as e:
        if not str(e).startswith(("load_state_dict: ", "safetensors: ", "[json.exception.", "Matrix")):
            raise
        return
    except IndexError as e:  # the reader's checked access to a data_offsets list shorter than two
        if "range_check" not in str(e):
            raise
        return
    assert isinstance(model, _corvane.nn.GPT2)


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
