"""Running the package's commands in a subprocess and reading what they leave behind."""
import hashlib
import json
import subprocess
import sys


def run(module, *args, cwd=None):
    return subprocess.run([sys.executable, "-m", f"corvane.{module}", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=600)


def meta(directory):
    return json.loads((directory / "checkpoint.json").read_text())


def digest(directory):
    """Content hashes of the files directly in directory."""
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(directory.iterdir()) if p.is_file()}
