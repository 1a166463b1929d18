"""python -m corvane.compare on a tiny model and a few steps: one row per variant in the printed table
and compare.md, a plot, the same batches for every variant, and bad input as one error line."""
import pytest

import cli
from corvane import compare

TINY = ["--steps", "4", "--d", "16", "--n-layers", "1", "--n-heads", "2", "--seq-len", "16", "--batch-size", "2",
        "--eval-every", "2", "--eval-batches", "1", "--warmup", "0", "--lr", "0.01"]


def rows(markdown):
    return [line for line in markdown.splitlines() if line.startswith("| ") and not line.startswith("| ---")][1:]


def test_compare_writes_table_and_plot(tmp_path):
    r = cli.run("compare", *TINY, "--out", tmp_path / "cmp")
    assert r.returncode == 0, r.stderr
    md = (tmp_path / "cmp" / "compare.md").read_text()
    table = rows(md)
    assert [row.split(" | ")[0][2:].split(" (")[0] for row in table] == list(compare.GRID)
    assert rows(r.stdout) == table
    assert (tmp_path / "cmp" / "compare.png").read_bytes()[:4] == b"\x89PNG"
    cells = {row.split(" | ")[0][2:].split(" (")[0]: row.strip("| ").split(" | ") for row in table}
    final, best = float(cells["softmax"][2]), float(cells["softmax"][3])
    assert best <= final < 5.6
    assert cells["softmax"][1] == cells["window"][1] == cells["linear"][1] != cells["depth"][1]  # parameters


def test_a_variant_is_reproducible_and_minutes_end_it_early():
    args = compare.parse_args([*TINY, "--variants", "softmax"])
    a, b = (compare.run_worker("softmax", args, None) for _ in range(2))
    assert [c[0] for c in a["curve"]] == [2, 4] and a["steps"] == 4
    assert [c[2] for c in a["curve"]] == [c[2] for c in b["curve"]]  # same seed, same batches
    timed = compare.run_worker("softmax", compare.parse_args([*TINY, "--steps", "100000", "--minutes", "0.002"]), None)
    assert 1 <= timed["steps"] < 100000 and timed["curve"][-1][0] == timed["steps"]


@pytest.mark.parametrize("flags, message", [
    (["--variants", "softmax,flash"], "unknown variant 'flash'"),
    (["--steps", "0"], "--steps must be a positive integer"),
    (["--minutes", "0"], "--minutes must be > 0"),
    (["--d", "15"], "--d 15 is not divisible by --n-heads 2"),
])
def test_bad_input_is_one_error_line_and_writes_nothing(tmp_path, flags, message):
    r = cli.run("compare", *TINY, *flags, "--out", tmp_path / "cmp")
    assert r.returncode == 2
    assert r.stderr.splitlines() == [r.stderr.strip()] and r.stderr.startswith(f"corvane.compare: error: {message}")
    assert not (tmp_path / "cmp").exists()
