"""Optional dependencies: a command that needs a missing one ends with one line naming the extra that
installs it (never a traceback), on a single process and on every rank of an mpirun job."""
import os
import subprocess
import sys

import pytest

from cli import assert_one_error_line
from test_distributed import mpirun, train

TINY_BPE = ["--tokenizer", "bpe", "--vocab-size", "300", "--steps", "1", "--d", "16", "--n-layers", "1",
            "--n-heads", "2", "--seq-len", "16", "--batch-size", "2", "--eval-batches", "1", "--sample-bytes", "0"]


@pytest.fixture
def without(tmp_path, monkeypatch):
    """without(*modules): from now on subprocesses see the modules as not installed (a sitecustomize on
    PYTHONPATH sets them to None in sys.modules)."""
    def hide(*modules):
        d = tmp_path / "hide"
        d.mkdir()
        (d / "sitecustomize.py").write_text("import sys\n" + "".join(f"sys.modules[{m!r}] = None\n" for m in modules))
        monkeypatch.setenv("PYTHONPATH", f"{d}{os.pathsep}{os.environ.get('PYTHONPATH', '')}")
    return hide


def command(module, *args, cwd=None):
    return subprocess.run([sys.executable, "-m", f"corvane.{module}", *map(str, args)], capture_output=True,
                          text=True, timeout=300, cwd=cwd)


@pytest.mark.parametrize("hidden", [("threadpoolctl",), ("mpi4py",), ("mpi4py", "threadpoolctl")])
def test_a_job_without_the_distributed_extra_ends_with_one_hint_per_rank(tmp_path, corpus_file, without, hidden):
    without(*hidden)
    r = mpirun((2, train("--steps", 1, "--data", corpus_file, "--out", tmp_path / "run")))
    lines = [line for line in r.stderr.splitlines() if line.startswith("corvane.train: ")]
    assert len(lines) == 2, r.stderr
    for line in lines:
        assert line.startswith("corvane.train: error: training on several processes needs the Python package ")
        assert line.endswith(', which is not installed: pip install "corvane[distributed]"'), line
    assert "Traceback" not in r.stderr and r.returncode != 0
    assert not (tmp_path / "run").exists()


def test_a_launcher_environment_without_the_extra_is_one_error_line(tmp_path, corpus_file, without, monkeypatch):
    without("threadpoolctl")
    monkeypatch.setenv("OMPI_COMM_WORLD_SIZE", "2")  # as mpirun announces a job of two
    r = command("train", "--steps", 1, "--data", corpus_file, cwd=tmp_path)
    assert_one_error_line(r, "train", 'threadpoolctl, which is not installed: pip install "corvane[distributed]"')


def test_bpe_without_the_hf_extra_is_one_error_line(tmp_path, corpus_file, without):
    trained = command("train", *TINY_BPE, "--data", corpus_file, "--out", tmp_path / "bpe")
    assert trained.returncode == 0, trained.stderr
    without("tokenizers")
    hint = 'tokenizers, which is not installed: pip install "corvane[hf]"'
    assert_one_error_line(command("train", *TINY_BPE, "--data", corpus_file, "--out", tmp_path / "run"), "train",
                          hint)
    assert not (tmp_path / "run").exists()
    assert_one_error_line(command("sample", tmp_path / "bpe", "--max-new-tokens", 3), "sample", hint)
    assert_one_error_line(command("train", "--resume", tmp_path / "bpe"), "train", hint)
