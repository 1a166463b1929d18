"""Careless and hostile command lines: each ends with one line "corvane.<command>: error: ..." and exit
status 2, before any training time is spent and without writing anything."""
import json
import os

import pytest

import _corvane as cv
from cli import TINY, assert_one_error_line, run
from corvane import hf

BIG = str(2**70)
NOT_UTF8 = os.fsdecode(b"out\xff")  # as Python hands over such an argument

CASES = [
    # Integers beyond what the library's 32- and 64-bit settings hold.
    ("train", ["--seed", str(2**40)], "--seed must be below 2147483648"),
    ("train", ["--warmup", BIG], "--warmup must be below 9223372036854775808"),
    ("train", ["--steps", BIG], "--steps must be below 9223372036854775808"),
    ("train", ["--attention", "window", "--window", BIG], "window and global tokens must be below 2**64"),
    ("train", ["--attention", "window", "--global-tokens", BIG], "window and global tokens must be below 2**64"),
    ("train", ["--tokenizer", "bpe", "--vocab-size", BIG], "--vocab-size must be an integer from 257 to 1000000"),
    ("compare", ["--seed", str(2**40)], "--seed must be below 2147483648"),
    ("compare", ["--warmup", BIG], "--warmup must be below 9223372036854775808"),
    # Sizes no machine holds: refused from an estimate, not by the allocator or the OpenMP runtime.
    ("train", ["--batch-size", str(10**12)], "the run needs about"),
    ("train", ["--eval-batches", str(10**9)], "the run needs about"),
    ("train", ["--n-layers", str(10**7)], "the run needs about"),
    ("compare", ["--n-layers", str(10**7)], "the run needs about"),
    # Settings that make every later number wrong.
    ("compare", ["--lr", "nan"], "--lr must be a finite number > 0.0, got nan"),
    ("train", ["--lr", "nan"], "--lr must be a finite number > 0.0, got nan"),
    # Inputs that would be read until memory runs out, and destinations found bad only at the end.
    ("train", ["--data", "/dev/zero"], "corpus /dev/zero is not a regular file and gives more than 256 MiB"),
    ("train", ["--out", "{tmp}/" + NOT_UTF8], "out\\udcff' is not valid UTF-8; choose another --out"),
    ("compare", ["--out", "{tmp}/" + NOT_UTF8], "out\\udcff' is not valid UTF-8"),
    ("compare", ["--out", "/proc/corvane-compare"], "cannot write to --out /proc/corvane-compare"),
    # Sampling.
    ("sample", ["{ck}", "--sample-seed", "-1"], "--sample-seed must be an int >= 0, got -1"),
    ("sample", ["{ck}", "--temperature", "nan"], "--temperature must be a finite number >= 0"),
    ("sample", ["{hf}"], "vector::_M_range_check"),  # a data_offsets list of one entry (found by fuzzing)
]


@pytest.fixture(scope="module")
def hf_dir(tmp_path_factory):
    """A Hugging Face directory of a one-layer GPT-2 whose weights give wte.weight data_offsets [0]."""
    d = tmp_path_factory.mktemp("hf")
    (d / "config.json").write_text(json.dumps({"vocab_size": 5, "n_positions": 4, "n_embd": 4, "n_layer": 1,
                                               "n_head": 1}))
    model = cv.nn.GPT2(hf._config_from_hf(json.loads((d / "config.json").read_text()), "config.json"), 0)
    cv.save_safetensors(str(d / "model.safetensors"), model.state_dict())
    b = (d / "model.safetensors").read_bytes()
    n = int.from_bytes(b[:8], "little")
    header = json.loads(b[8:8 + n])
    header["wte.weight"]["data_offsets"] = [0]
    text = json.dumps(header).encode()
    (d / "model.safetensors").write_bytes(len(text).to_bytes(8, "little") + text + b[8 + n:])
    return d


@pytest.fixture(scope="module")
def checkpoint_dir(tmp_path_factory, corpus_file):
    ck = tmp_path_factory.mktemp("ck") / "run"
    r = run("train", *TINY, "--data", corpus_file, "--steps", 1, "--out", ck)
    assert r.returncode == 0, r.stderr
    return ck


@pytest.mark.parametrize("command, flags, message", CASES, ids=[f"{c} {' '.join(f)[:40]}" for c, f, _ in CASES])
def test_bad_command_line_is_one_error_line(tmp_path, corpus_file, checkpoint_dir, hf_dir, command, flags, message):
    flags = [f.format(tmp=tmp_path, ck=checkpoint_dir, hf=hf_dir) for f in flags]
    if command == "train":
        flags = [*TINY, "--steps", "2", "--data", corpus_file, "--out", tmp_path / "run", *flags]
    elif command == "compare":
        flags = [*TINY[:-2], "--steps", "2", "--data", corpus_file, "--variants", "softmax", "--out",
                 tmp_path / "cmp", *flags]  # compare samples nothing: no --sample-bytes
    before = sorted(os.listdir(tmp_path))
    assert_one_error_line(run(command, *flags), command, message)
    assert sorted(os.listdir(tmp_path)) == before


def test_a_temperature_too_small_to_divide_by_samples_greedily(checkpoint_dir):
    tiny = run("sample", checkpoint_dir, "--temperature", "1e-310", "--max-new-tokens", 8, "--sample-seed", 3)
    greedy = run("sample", checkpoint_dir, "--temperature", "0", "--max-new-tokens", 8)
    assert tiny.returncode == greedy.returncode == 0, tiny.stderr
    assert tiny.stdout == greedy.stdout


def test_a_fresh_run_does_not_replace_another_runs_checkpoint(tmp_path, corpus_file, checkpoint_dir):
    out = tmp_path / "run"
    first = run("train", *TINY, "--steps", 1, "--data", corpus_file, "--out", out)
    assert first.returncode == 0, first.stderr
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    again = run("train", *TINY, "--steps", 1, "--seed", 5, "--data", corpus_file, "--out", out)
    assert_one_error_line(again, "train", f"{out} already holds a checkpoint of another run: continue it with "
                                          f"--resume {out}, or replace it with --overwrite")
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before
    # Resuming into another run's checkpoint is the same overwrite; --overwrite allows both.
    other = run("train", "--resume", checkpoint_dir, "--out", out)
    assert_one_error_line(other, "train", f"{out} already holds a checkpoint of another run")
    replaced = run("train", *TINY, "--steps", 1, "--seed", 5, "--data", corpus_file, "--out", out, "--overwrite")
    assert replaced.returncode == 0, replaced.stderr
    assert (out / "model.safetensors").read_bytes() != before["model.safetensors"]
