"""Reading files whose names come from outside (checkpoints, model directories, corpora).

Only regular files are opened as such: a FIFO would block the reader until some writer appeared, and a
device such as /dev/zero would never end. Opening never blocks (O_NONBLOCK), and the kind of file is
checked on the open descriptor, so the name cannot be swapped for a FIFO between check and read.
"""
from __future__ import annotations

import json
import os
import stat
import tempfile


class NotRegularFile(ValueError):
    """The path names a directory, FIFO, socket or device rather than a regular file."""


def _kind(mode: int) -> str:
    for test, name in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")):
        if test(mode):
            return name
    return "not a regular file"


def check_regular(path: str) -> None:
    """Raises NotRegularFile unless path (after symbolic links) is a regular file; FileNotFoundError
    and the other OSErrors of stat pass through."""
    mode = os.stat(path).st_mode
    if not stat.S_ISREG(mode):
        raise NotRegularFile(f"{path} is {_kind(mode)}, not a regular file")


def check_utf8_path(path: str) -> None:
    """ValueError for a path holding bytes that are not UTF-8 (kept as lone surrogates): it can be neither
    printed nor handed to the native file functions, so a run writing there would fail only at its end."""
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{path!r} is not valid UTF-8") from None


def check_writable_directory(path: str) -> None:
    """OSError unless a file can be written in the directory path; a missing one is made for the test
    and removed again."""
    made = not os.path.isdir(path)
    if made:
        os.makedirs(path)
    try:
        fd, probe = tempfile.mkstemp(dir=path, prefix=".probe-")
        os.close(fd)
        os.remove(probe)
    finally:
        if made:
            os.rmdir(path)


def read_regular(path: str) -> bytes:
    """The bytes of the regular file at path; NotRegularFile for anything else, OSError as open raises it."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise NotRegularFile(f"{path} is {_kind(mode)}, not a regular file")
        os.set_blocking(fd, True)
        with os.fdopen(fd, "rb", closefd=False) as f:
            return f.read()
    finally:
        os.close(fd)


def read_limited(path: str, limit: int) -> bytes:
    """The bytes of path, a regular file or a stream (a pipe, for example); a stream giving more than
    limit bytes raises ValueError instead of filling memory."""
    with open(path, "rb") as f:
        if stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            return f.read()
        data = f.read(limit + 1)
    if len(data) > limit:
        raise ValueError(f"{path} is not a regular file and gives more than {limit / 2**20:g} MiB")
    return data


def safetensors_shapes(path: str) -> dict[str, tuple[int, int]] | None:
    """{name: (rows, cols)} of the float tensors of rank 0 to 2 in a safetensors header (names without a
    leading "transformer."), read without the tensor data; None when the header is unreadable, which
    the full reader then reports."""
    try:
        with open(path, "rb") as f:
            n = int.from_bytes(f.read(8), "little")
            if not 1 <= n <= os.fstat(f.fileno()).st_size - 8:
                return None
            header = json.loads(f.read(n).split(b"\0", 1)[0])
        shapes: dict[str, tuple[int, int]] = {}
        for key, entry in sorted(header.items(), key=lambda item: item[0].encode()):
            shape = entry.get("shape") if isinstance(entry, dict) and key != "__metadata__" else None
            if isinstance(shape, list) and len(shape) <= 2 and all(type(n) is int and n >= 0 for n in shape):
                rows, cols = [1, 1, *shape][-2:]
                shapes.setdefault(key.removeprefix("transformer."), (rows, cols))
        return shapes
    except (OSError, ValueError, RecursionError, AttributeError):
        return None
