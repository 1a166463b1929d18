"""Byte corpora for the language-model commands: the default corpus, a train/validation split and the
deterministic batch sampler.

The default corpus is a fixed list of the running interpreter's own standard-library sources, so every
machine has it without a download. Files missing from a given Python version are left out; which were
used is recorded, together with a digest of the bytes, so a resumed run can check it sees the same text.
"""
from __future__ import annotations

import hashlib
import os
import sysconfig
from typing import Any

import numpy as np
import numpy.typing as npt

from . import files
from .errors import InputError

STDLIB_FILES = (
    "argparse.py", "ast.py", "calendar.py", "collections/__init__.py", "configparser.py", "copy.py",
    "csv.py", "dataclasses.py", "difflib.py", "email/message.py", "enum.py", "fnmatch.py", "fractions.py",
    "functools.py", "gettext.py", "glob.py", "heapq.py", "http/client.py", "inspect.py", "ipaddress.py",
    "json/decoder.py", "json/encoder.py", "logging/__init__.py", "os.py", "pprint.py", "random.py",
    "shutil.py", "statistics.py", "string.py", "subprocess.py", "tarfile.py", "textwrap.py", "threading.py",
    "tokenize.py", "traceback.py", "typing.py", "unittest/case.py", "urllib/parse.py", "weakref.py",
)
STDLIB_SOURCE = "stdlib"
MIN_STDLIB_BYTES = 100_000
# A corpus that is not a regular file (a pipe, /dev/zero) is read up to this many bytes, not until memory runs out.
STREAM_LIMIT = 256 * 2**20


class Corpus:
    """The corpus bytes as uint8, where they came from, and their SHA-256."""

    def __init__(self, data: npt.NDArray[np.uint8], source: str, files: list[str]) -> None:
        self.data = data
        self.source = source
        self.files = files
        self.sha256 = hashlib.sha256(data.tobytes()).hexdigest()

    def describe(self) -> dict[str, Any]:
        return {"source": self.source, "files": self.files, "bytes": int(self.data.size), "sha256": self.sha256}


def load_stdlib_corpus() -> Corpus:
    root = sysconfig.get_paths()["stdlib"]
    parts: list[bytes] = []
    used: list[str] = []
    for rel in STDLIB_FILES:
        path = os.path.join(root, rel)
        try:
            with open(path, "rb") as f:
                parts.append(f.read())
        except OSError:
            continue
        used.append(rel)
    data = b"\n\n".join(parts)
    if len(data) < MIN_STDLIB_BYTES:
        raise InputError(f"the default corpus (Python sources under {root}) has only {len(data)} bytes; "
                         f"pass a text file with --data")
    return Corpus(np.frombuffer(data, dtype=np.uint8), STDLIB_SOURCE, used)


def load_file_corpus(path: str) -> Corpus:
    path = os.path.abspath(path)
    if os.path.isdir(path):
        raise InputError(f"corpus {path} is a directory, not a text file")
    try:
        data = files.read_limited(path, STREAM_LIMIT)
    except FileNotFoundError:
        raise InputError(f"corpus {path} does not exist") from None
    except OSError as e:
        raise InputError(f"corpus {path} cannot be read: {e.strerror}") from None
    except ValueError as e:
        raise InputError(f"corpus {e}; save it to a file and pass that") from None
    if not data:
        raise InputError(f"corpus {path} is empty")
    return Corpus(np.frombuffer(data, dtype=np.uint8), path, [path])


def load_corpus(source: str | None) -> Corpus:
    """source: "stdlib" (or None) for the default corpus, else a file path."""
    return load_stdlib_corpus() if source in (None, STDLIB_SOURCE) else load_file_corpus(source)


def split(data: npt.NDArray[Any], val_fraction: float, seq_len: int) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    """The last val_fraction of the bytes is held out. Both parts must hold at least one window of
    seq_len inputs plus the next byte as its last target."""
    n_val = int(round(data.size * val_fraction))
    train, val = data[:data.size - n_val], data[data.size - n_val:]
    need = seq_len + 1
    if train.size < need or val.size < need:
        raise InputError(f"the corpus has {data.size} bytes: with --val-fraction {val_fraction} its training "
                         f"part ({train.size}) and validation part ({val.size}) must each hold at least "
                         f"--seq-len + 1 = {need} bytes")
    return train, val


def windows(data: npt.NDArray[Any], offsets: npt.ArrayLike, seq_len: int) -> tuple[list[int], list[int]]:
    """Inputs data[o:o+T] and targets data[o+1:o+T+1] for each offset o, stacked as flat id lists."""
    idx = np.asarray(offsets, dtype=np.int64)[:, None] + np.arange(seq_len, dtype=np.int64)[None, :]
    return data[idx].ravel().tolist(), data[idx + 1].ravel().tolist()


def train_batch(train: npt.NDArray[Any], step: int, seed: int, batch_size: int,
                seq_len: int) -> tuple[list[int], list[int]]:
    """Batch of training step `step` (1-based): random window offsets drawn from a generator seeded by
    (seed, step) alone, so a resumed run draws exactly the batches an uninterrupted run would."""
    rng = np.random.default_rng([seed, step])
    offsets = rng.integers(0, train.size - seq_len, size=batch_size)
    return windows(train, offsets, seq_len)


def val_batches(val: npt.NDArray[Any], n_batches: int, batch_size: int,
                seq_len: int) -> list[tuple[list[int], list[int]]]:
    """A fixed set of n_batches * batch_size windows spread evenly over the validation part."""
    offsets = np.linspace(0, val.size - seq_len - 1, n_batches * batch_size).astype(np.int64)
    return [windows(val, offsets[i * batch_size:(i + 1) * batch_size], seq_len) for i in range(n_batches)]
