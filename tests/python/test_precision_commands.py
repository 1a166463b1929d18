"""The commands' product precision: train --precision (recorded in checkpoint.json, kept or changed on
resume), sample --precision, compare --precisions as a variant axis, and the kernels in the header lines."""
import pytest

import cli
from cli import TINY, assert_one_error_line, meta, run

COMPARE_TINY = ["--steps", "2", "--d", "16", "--n-layers", "1", "--n-heads", "2", "--seq-len", "16",
                "--batch-size", "2", "--eval-every", "2", "--eval-batches", "1", "--warmup", "0"]


@pytest.fixture(scope="module")
def bf16_run(tmp_path_factory, corpus_file):
    out = tmp_path_factory.mktemp("bf16") / "run"
    r = run("train", *TINY, "--data", corpus_file, "--steps", 4, "--stop-at", 2, "--out", out, "--precision", "bfloat16")
    assert r.returncode == 0, r.stderr
    return out, r


def test_train_records_the_precision_and_names_the_kernels(bf16_run, tmp_path, corpus_file):
    out, r = bf16_run
    assert meta(out)["precision"] == "bfloat16"
    assert "bfloat16 products (" in r.stdout + r.stderr
    ref = run("train", *TINY, "--data", corpus_file, "--steps", 4, "--stop-at", 2, "--out", tmp_path / "f32")
    assert ref.returncode == 0, ref.stderr
    assert meta(tmp_path / "f32")["precision"] == "float32"
    assert "float32 products" in ref.stdout + ref.stderr
    # The products really ran in another precision: the losses differ, but little.
    a, b = meta(out)["history"]["train"], meta(tmp_path / "f32")["history"]["train"]
    assert a != b and all(abs(x - y) < 0.05 * abs(y) for x, y in zip(a, b))


def test_a_resume_keeps_the_precision_or_changes_it(bf16_run, tmp_path):
    out, _ = bf16_run
    kept = tmp_path / "kept"
    r = run("train", "--resume", out, "--out", kept, "--stop-at", 3, "--sample-bytes", 0)
    assert r.returncode == 0, r.stderr
    assert meta(kept)["precision"] == "bfloat16"
    changed = tmp_path / "changed"
    r = run("train", "--resume", out, "--out", changed, "--precision", "float32", "--sample-bytes", 0)
    assert r.returncode == 0, r.stderr
    assert meta(changed)["precision"] == "float32" and meta(changed)["step"] == 4


def test_sample_runs_in_either_precision(bf16_run):
    out, _ = bf16_run
    for precision in ("float32", "bfloat16"):
        r = run("sample", out, "--prompt", "def ", "--max-new-tokens", 8, "--precision", precision)
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines()[1].startswith("def ")  # after the kernel banner


def test_compare_takes_precision_as_a_variant_axis(tmp_path):
    r = cli.run("compare", *COMPARE_TINY, "--variants", "softmax", "--precisions", "float32,bfloat16",
                "--out", tmp_path / "cmp")
    assert r.returncode == 0, r.stderr
    labels = [line.split(" | ")[0][2:].split(" (")[0] for line in r.stdout.splitlines()
              if line.startswith("| ") and not line.startswith("| ---") and not line.startswith("| variant")]
    assert labels == ["softmax", "softmax [bfloat16]"]
    assert "bfloat16 products (" in r.stdout


def test_unknown_precision_is_refused(tmp_path):
    r = run("compare", *COMPARE_TINY, "--precisions", "float32,fp8", "--out", tmp_path / "o")
    assert_one_error_line(r, "compare", "unknown precision 'fp8'")
    # The flag parser's own refusal of a value outside the choices (usage, then the error).
    for r in (run("train", *TINY, "--steps", 1, "--precision", "fp8", "--out", tmp_path / "o"),
              run("sample", "nowhere", "--precision", "fp8")):
        assert r.returncode == 2 and "argument --precision: invalid choice: 'fp8'" in r.stderr
    assert not (tmp_path / "o").exists()
