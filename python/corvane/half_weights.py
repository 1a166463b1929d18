"""Reading of safetensors weight files stored in half precision (BF16 or F16), as many published GPT-2
checkpoints are, converted to float32. load_safetensors stays float32-only; this path serves the
checkpoint loaders. Shapes follow load_safetensors: rank 0 and 1 become [1, n], rank above 2 is left
out, and a leading "transformer." is removed from names."""
import json
import os
import struct
from typing import Any

import numpy as np
import numpy.typing as npt

import _corvane

_HALF = {"BF16", "F16"}
_ITEM_SIZE = {"F32": 4, "F16": 2, "BF16": 2}
_PREFIX = "transformer."


def _header(path: str, who: str) -> tuple[int, dict[str, Any]]:
    try:
        with open(path, "rb") as f:
            head = f.read(8)
            if len(head) < 8:
                raise ValueError(f"{who}: {path} is too short for a safetensors header")
            (length,) = struct.unpack("<Q", head)
            if length > os.path.getsize(path) - 8:
                raise ValueError(f"{who}: {path}: header length {length} runs past the end of the file")
            header = json.loads(f.read(length))
    except FileNotFoundError:
        raise FileNotFoundError(f"{who}: {path} does not exist") from None
    except (UnicodeDecodeError, json.JSONDecodeError, RecursionError) as e:
        raise ValueError(f"{who}: {path}: the safetensors header is not valid JSON ({e})") from None
    if not isinstance(header, dict):
        raise ValueError(f"{who}: {path}: the safetensors header is not a JSON object")
    return 8 + length, {k: v for k, v in header.items() if k != "__metadata__"}


def _as_float32(raw: bytes, dtype: str) -> npt.NDArray[np.float32]:
    if dtype == "F32":
        return np.frombuffer(raw, dtype="<f4").astype(np.float32)
    if dtype == "F16":
        return np.frombuffer(raw, dtype="<f2").astype(np.float32)
    # bfloat16 is the upper half of a float32.
    return (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)


def _is_half(entry: Any) -> bool:
    # A header may hold any JSON value where a dtype belongs (a list is not even hashable).
    return isinstance(entry, dict) and isinstance(entry.get("dtype"), str) and entry["dtype"] in _HALF


def read_weights(path: str | os.PathLike[str], who: str = "load_hf_gpt2") -> dict[str, npt.NDArray[np.float32]]:
    """{name: float32 array} of a safetensors file of F32, F16 and BF16 tensors. A file of F32 tensors
    only goes through load_safetensors unchanged."""
    path = os.fspath(path)
    start, header = _header(path, who)
    if not any(_is_half(entry) for entry in header.values()):
        return _corvane.load_safetensors(path)
    size = os.path.getsize(path) - start
    out: dict[str, npt.NDArray[np.float32]] = {}
    with open(path, "rb") as f:
        for name, entry in header.items():
            if not isinstance(entry, dict):
                raise ValueError(f"{who}: {path}: tensor {name} has no description")
            dtype, shape, offsets = entry.get("dtype"), entry.get("shape"), entry.get("data_offsets")
            if not isinstance(dtype, str) or dtype not in _ITEM_SIZE:
                raise ValueError(f"{who}: {path}: tensor {name} is {dtype}; F32, F16 and BF16 are read")
            if (not isinstance(shape, list) or not all(isinstance(s, int) and s >= 0 for s in shape)
                    or not isinstance(offsets, list) or len(offsets) != 2
                    or not all(isinstance(o, int) for o in offsets)):
                raise ValueError(f"{who}: {path}: tensor {name} has a malformed shape or data_offsets")
            count = int(np.prod(shape, dtype=np.uint64)) if shape else 1
            begin, end = offsets
            if not 0 <= begin <= end <= size or end - begin != count * _ITEM_SIZE[dtype]:
                raise ValueError(f"{who}: {path}: tensor {name}'s data_offsets disagree with its shape or the file")
            if len(shape) > 2:
                continue
            f.seek(start + begin)
            values = _as_float32(f.read(end - begin), dtype)
            rows, cols = (shape[0], shape[1]) if len(shape) == 2 else (1, count)
            key = name[len(_PREFIX):] if name.startswith(_PREFIX) else name
            out[key] = np.ascontiguousarray(values.reshape(rows, cols))
    return out
