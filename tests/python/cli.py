"""Running the package's commands in a subprocess and reading what they leave behind."""
import hashlib
import json
import subprocess
import sys

# Flags of a tiny training run: one block of width 16, two 16-byte sequences per step, no closing sample.
TINY = ["--d", "16", "--layers", "1", "--heads", "2", "--seq-len", "16", "--batch-size", "2", "--warmup", "2",
        "--eval-batches", "1", "--sample-bytes", "0"]


def run(module, *args, cwd=None):
    return subprocess.run([sys.executable, "-m", f"corvane.{module}", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=600)


def meta(directory):
    return json.loads((directory / "checkpoint.json").read_text())


def digest(directory):
    """Content hashes of the files directly in directory."""
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(directory.iterdir()) if p.is_file()}


def assert_one_error_line(r, prog, message):
    """The command ended with status 2 and a single line "corvane.<prog>: error: ..." holding message."""
    assert r.returncode == 2, r.stdout + r.stderr
    assert r.stderr.splitlines() == [r.stderr.strip()] and "Traceback" not in r.stderr
    assert r.stderr.startswith(f"corvane.{prog}: error: ") and message in r.stderr, r.stderr
