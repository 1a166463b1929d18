"""Training checkpoints: a directory holding

    model.safetensors      the model's state_dict
    optimizer.safetensors  AdamW's moments under the prefix "adamw" (and Muon's buffers under "muon")
    checkpoint.json        model configuration, training settings, variant (see corvane.variants),
                           corpus description, tokenizer, step, AdamW's t, loss history, and the learning-
                           rate schedule's state (optional: without it a resumed run replays the schedule)
    tokenizer.json         the BPE tokenizer, for a model trained on BPE ids (see corvane.tokenizer)
    loss.png               the loss curve so far (optional)

checkpoint.json records the SHA-256 of the weights, the optimizer state and the tokenizer file under
"sha256" ({file name: hex digest}); loading checks each file against it, so a damaged or replaced file is
refused by name. Checkpoints written before the digests existed carry none and load unchecked.

A checkpoint is written into a temporary sibling directory and then swapped in with one atomic rename
exchange, so at every moment the directory holds either the previous complete checkpoint or the new one.
"""
from __future__ import annotations

import ctypes
import hashlib
import json
import os
import re
import shutil
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

import _corvane

from . import files
from . import tokenizer as tokenizers_
from . import variants
from .errors import InputError
from .settings import BYTE_VOCAB, ModelSettings, check_model

FORMAT = "corvane-bytegpt"
VERSION = 1
MODEL_FILE = "model.safetensors"
OPTIMIZER_FILE = "optimizer.safetensors"
META_FILE = "checkpoint.json"
DIGESTS = "sha256"
OPTIMIZER_PREFIX = "adamw"
MUON_PREFIX = "muon"  # Muon's momentum buffers: "muon.buf.<i>", the other moments under OPTIMIZER_PREFIX

_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def _fsync_dir(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _exchange(a: str, b: str) -> bool:
    """Atomically swaps two directory entries (Linux renameat2); False where that is unsupported."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    return bool(renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0)


def is_checkpoint(directory: str) -> bool:
    return os.path.isfile(os.path.join(directory, META_FILE))


def check_writable_target(directory: str) -> None:
    """Refuses to replace a directory that exists and is neither empty nor a checkpoint, and a place
    where no directory can be made, before any training time is spent."""
    directory = os.path.abspath(directory)
    try:
        files.check_utf8_path(directory)
    except ValueError as e:
        raise InputError(f"checkpoint path {e}; choose another --out") from None
    if os.path.exists(directory):
        if not os.path.isdir(directory):
            raise InputError(f"checkpoint path {directory} exists and is not a directory")
        if os.listdir(directory) and not is_checkpoint(directory):
            raise InputError(f"{directory} exists and is not a corvane checkpoint; choose another --out")
    parent, name = os.path.split(directory)
    probe = os.path.join(parent, f".{name}.probe-{os.getpid()}")
    try:
        os.makedirs(probe)
        os.rmdir(probe)
    except OSError as e:
        raise InputError(f"cannot write a checkpoint to {directory}: {e.strerror or e}") from None


def _process_gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:  # alive under another user, or not ours to ask about
        return False
    return False


def remove_dead_leftovers(directory: str) -> None:
    """Removes the temporary siblings .<name>.tmp-<pid> that writers of directory killed mid-save left
    behind, where process <pid> is gone. An .old-<pid> sibling may hold the only previous checkpoint
    (a kill between the two renames of the fallback swap), so it goes only while directory is a checkpoint."""
    parent, name = os.path.split(os.path.abspath(directory))
    pattern = re.compile(re.escape(f".{name}.") + r"(tmp|old)-([0-9]+)")
    try:
        entries = os.listdir(parent)
    except OSError:
        return
    for entry in entries:
        match = pattern.fullmatch(entry)
        if not match or not _process_gone(int(match.group(2))):
            continue
        if match.group(1) == "old" and not is_checkpoint(directory):
            continue
        shutil.rmtree(os.path.join(parent, entry), ignore_errors=True)


class NonFiniteWeights(InputError):
    """The model holds NaN or infinite weights: nothing is written over the previous checkpoint."""


def save(directory: str, model: Any, optimizer: Any, meta: Mapping[str, Any],
         plot: Callable[[str], None] | None = None, tokenizer: tokenizers_.Tokenizer | None = None) -> None:
    """Writes a checkpoint of model, optimizer and the JSON-able dict meta; plot(path), if given,
    draws the loss curve into the checkpoint; tokenizer, if given, saves its files into it."""
    directory = os.path.abspath(directory)
    check_writable_target(directory)
    weights = model.state_dict()
    for key, w in weights.items():
        if not np.isfinite(w).all():
            raise NonFiniteWeights(f"the model's {key} holds non-finite values")
    parent, name = os.path.split(directory)
    tmp = os.path.join(parent, f".{name}.tmp-{os.getpid()}")
    old = os.path.join(parent, f".{name}.old-{os.getpid()}")
    shutil.rmtree(tmp, ignore_errors=True)
    try:
        os.makedirs(tmp)
        _fill(tmp, weights, optimizer, meta, plot, tokenizer)
        _swap_in(tmp, directory, old)
        _fsync_dir(parent)
    except OSError as e:
        raise InputError(f"cannot write a checkpoint to {directory}: {e.strerror or e}") from None
    except RuntimeError as e:  # the safetensors writer
        raise InputError(f"cannot write a checkpoint to {directory}: {e}") from None
    finally:
        # tmp holds either new files that were not swapped in or, after an exchange, the previous checkpoint.
        shutil.rmtree(tmp, ignore_errors=True)
        if os.path.isdir(directory):
            shutil.rmtree(old, ignore_errors=True)


def _fill(tmp: str, weights: dict[str, Any], optimizer: Any, meta: Mapping[str, Any],
          plot: Callable[[str], None] | None, tokenizer: tokenizers_.Tokenizer | None) -> None:
    _corvane.save_safetensors(os.path.join(tmp, MODEL_FILE), weights)
    if tokenizer is not None:
        tokenizer.save(tmp)
    _corvane.save_safetensors(os.path.join(tmp, OPTIMIZER_FILE), optimizer_tensors(optimizer))
    held = [MODEL_FILE, OPTIMIZER_FILE]
    if tokenizer is not None and "file" in tokenizer.describe():
        held.append(tokenizer.describe()["file"])
    digests = {name: _sha256(os.path.join(tmp, name)) for name in held}
    with open(os.path.join(tmp, META_FILE), "w") as f:
        json.dump({"format": FORMAT, "version": VERSION, **meta, DIGESTS: digests}, f, indent=1)
    if plot is not None:
        plot(os.path.join(tmp, "loss.png"))
    for entry in os.listdir(tmp):
        fd = os.open(os.path.join(tmp, entry), os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    _fsync_dir(tmp)


def _swap_in(tmp: str, directory: str, old: str) -> None:
    if not os.path.isdir(directory):
        os.rename(tmp, directory)
    elif not _exchange(tmp, directory):
        # Without an atomic exchange there is a moment when only the old copy exists, under its ".old" name.
        os.rename(directory, old)
        os.rename(tmp, directory)


def _sha256(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def _read_meta(directory: str) -> Any:
    path = os.path.join(directory, META_FILE)
    try:
        return json.loads(files.read_regular(path))
    except FileNotFoundError:
        raise InputError(f"checkpoint {directory} has no {META_FILE}") from None
    except files.NotRegularFile:
        raise InputError(f"checkpoint {directory}: {META_FILE} is not a regular file") from None
    # ValueError covers the decoding errors and numbers past the interpreter's digit limit; very deep
    # nesting exhausts the parser's recursion.
    except (OSError, ValueError) as e:
        raise InputError(f"checkpoint {directory}: {META_FILE} is unreadable ({e})") from None
    except RecursionError:
        raise InputError(f"checkpoint {directory}: {META_FILE} is unreadable (nested too deeply)") from None


def _check_digest(directory: str, filename: str, meta: Mapping[str, Any] | None = None) -> None:
    """Refuses filename when checkpoint.json (meta, or read again) records a SHA-256 that its bytes do
    not have. Checked after the file has loaded, so a file that cannot be parsed or does not fit the model
    keeps its own more telling error."""
    digests = (meta if meta is not None else _read_meta(directory)).get(DIGESTS)
    if not isinstance(digests, dict) or filename not in digests:
        return
    try:
        files.check_regular(os.path.join(directory, filename))
        actual = _sha256(os.path.join(directory, filename))
    except (OSError, ValueError) as e:
        raise InputError(f"checkpoint {directory}: {filename} cannot be read ({e})") from None
    if actual != digests[filename]:
        raise InputError(f"checkpoint {directory}: {filename} does not match the SHA-256 recorded in {META_FILE} "
                         f"(the file is damaged or was replaced)")


def load_meta(directory: str) -> dict[str, Any]:
    """checkpoint.json of a checkpoint directory, with its configuration checked."""
    if not os.path.isdir(directory):
        raise InputError(f"checkpoint {directory} does not exist or is not a directory")
    meta = _read_meta(directory)
    if not isinstance(meta, dict) or meta.get("format") != FORMAT:
        raise InputError(f"checkpoint {directory}: {META_FILE} is not a corvane training checkpoint")
    if meta.get("version") != VERSION:
        raise InputError(f"checkpoint {directory}: format version {meta.get('version')!r} is not {VERSION}")
    for key in ("model", "train", "data", "step", "adamw_t", "history"):
        if key not in meta:
            raise InputError(f"checkpoint {directory}: {META_FILE} lacks {key!r}")
    if not isinstance(meta["model"], dict):
        raise InputError(f"checkpoint {directory}: {META_FILE} 'model' is not an object")
    try:
        check_model(meta["model"])
        byte_level = not isinstance(meta.get("tokenizer"), dict) or meta["tokenizer"].get("kind") == tokenizers_.BYTES
        if byte_level and meta["model"]["vocab"] != BYTE_VOCAB:
            raise InputError(f"vocab is {meta['model']['vocab']}, not {BYTE_VOCAB} as a byte-level model needs")
    except InputError as e:
        raise InputError(f"checkpoint {directory}: {e}") from None
    for key in ("step", "adamw_t"):
        if not isinstance(meta[key], int) or isinstance(meta[key], bool) or not 0 <= meta[key] < 2**63:
            raise InputError(f"checkpoint {directory}: {key} must be an integer from 0 to 2**63 - 1")
    _check_weights_size(directory, meta["model"])
    digests = meta.get(DIGESTS, {})
    if not isinstance(digests, dict) or not all(
            isinstance(name, str) and os.path.basename(name) == name and name not in ("", ".", "..")
            and isinstance(digest, str) and re.fullmatch("[0-9a-f]{64}", digest) for name, digest in digests.items()):
        raise InputError(f"checkpoint {directory}: {META_FILE} '{DIGESTS}' is not a map of file names to SHA-256 digests")
    stored = meta.get("variant", {})
    try:
        if not isinstance(stored, dict):
            raise ValueError("'variant' is not an object")
        variants.check(stored)
    except ValueError as e:
        raise InputError(f"checkpoint {directory}: {META_FILE} variant: {e}") from None
    return meta


def _check_weights_size(directory: str, fields: Mapping[str, Any]) -> None:
    """Refuses a configuration whose model needs far more weights than model.safetensors declares, before
    a model of that configuration is allocated: every variant has the two embeddings and, per block, an
    MLP of 8 d^2 weights. Up to 2^24 weights more, the model is cheap to build and loading the weights
    names the first key that does not fit."""
    path = os.path.join(directory, MODEL_FILE)
    try:
        files.check_regular(path)
    except (OSError, ValueError):
        return  # reported when the weights are loaded
    shapes = files.safetensors_shapes(path)
    if shapes is None:
        return  # likewise
    held = sum(rows * cols for rows, cols in shapes.values())
    d = fields["d"]
    needed = (fields["vocab"] + fields["n_ctx"]) * d + fields["n_layers"] * 8 * d * d
    if needed > held + 2**24:
        raise InputError(f"checkpoint {directory}: {MODEL_FILE} holds {held} weights, fewer than the {needed} "
                         f"its model configuration needs at least")


def variant_of(meta: Mapping[str, Any]) -> variants.Variant:
    """The checkpoint's variant; one written before variants existed is the plain one."""
    return variants.Variant.from_dict(meta.get("variant", {}))


def model_settings(meta: Mapping[str, Any]) -> ModelSettings:
    """The checkpoint's model configuration (load_meta has checked it)."""
    return ModelSettings(**{k: meta["model"][k] for k in ("vocab", "n_ctx", "d", "n_layers", "n_heads")})


def load_schedule_state(directory: str, meta: Mapping[str, Any], schedule: Any) -> bool:
    """The schedule's state from the checkpoint into schedule; False for a checkpoint written before it
    was stored (its schedule is rebuilt by replaying its steps)."""
    if "schedule" not in meta:
        return False
    try:
        schedule.load_state_dict(meta["schedule"])
    except (TypeError, ValueError, RuntimeError) as e:
        raise InputError(f"checkpoint {directory}: {META_FILE} schedule: {e}") from None
    return True


def load_tokenizer(directory: str, meta: Mapping[str, Any]) -> tokenizers_.Tokenizer:
    """The tokenizer the checkpoint was trained with."""
    try:
        tokenizer = tokenizers_.from_checkpoint(directory, meta)
    except ValueError as e:
        raise InputError(str(e)) from None
    if "file" in tokenizer.describe():
        _check_digest(directory, meta["tokenizer"].get("file", tokenizers_.TOKENIZER_FILE), meta)
    return tokenizer


def _load_tensors(directory: str, filename: str) -> dict[str, Any]:
    path = os.path.join(directory, filename)
    if not os.path.lexists(path):
        raise InputError(f"checkpoint {directory} has no {filename}")
    try:
        files.check_regular(path)
    except (OSError, ValueError) as e:
        raise InputError(f"checkpoint {directory}: {filename} cannot be read ({e})") from None
    try:
        return _corvane.load_safetensors(path)
    # The reader's errors: its own and the JSON layer's (RuntimeError), a short data_offsets list
    # (IndexError), a name that is not UTF-8 (UnicodeDecodeError).
    except (RuntimeError, IndexError, UnicodeDecodeError) as e:
        raise InputError(f"checkpoint {directory}: {filename} is corrupt ({e})") from None


def load_model(directory: str, meta: Mapping[str, Any], seed: int = 0,
               variant: variants.VariantLike | None = None) -> Any:
    """The checkpoint's model (its configuration and variant, or the variant given) holding its weights."""
    model = variants.build_model(model_settings(meta).config(), seed, variant or variant_of(meta))
    load_weights(directory, model)
    return model


def load_weights(directory: str, model: Any) -> None:
    """The checkpoint's weights into model, a model of its configuration and variant."""
    weights = _load_tensors(directory, MODEL_FILE)
    try:
        model.load_state_dict(weights)
    except RuntimeError as e:
        raise InputError(f"checkpoint {directory}: {MODEL_FILE} does not fit the model ({e})") from None
    for key, w in weights.items():
        if not np.isfinite(w).all():
            raise InputError(f"checkpoint {directory}: {MODEL_FILE} holds non-finite values in {key}")
    _check_digest(directory, MODEL_FILE)


def optimizer_tensors(optimizer: Any) -> dict[str, Any]:
    """The optimizer's state as the checkpoint stores it: Muon's buffers under MUON_PREFIX, the rest under
    OPTIMIZER_PREFIX."""
    buffer = f"{OPTIMIZER_PREFIX}.buf."
    return {(MUON_PREFIX + k[len(OPTIMIZER_PREFIX):] if k.startswith(buffer) else k): v
            for k, v in optimizer.state_dict(OPTIMIZER_PREFIX).items()}


def load_optimizer_state(directory: str, meta: Mapping[str, Any], optimizer: Any) -> None:
    """Moments and step count of the checkpoint into optimizer (an AdamW over the model's parameters, or
    the Muon variant's optimizer, whose first group follows AdamW's rule)."""
    buffer = f"{MUON_PREFIX}.buf."
    state = {(OPTIMIZER_PREFIX + k[len(MUON_PREFIX):] if k.startswith(buffer) else k): v
             for k, v in _load_tensors(directory, OPTIMIZER_FILE).items()}
    try:
        optimizer.load_state_dict(state, OPTIMIZER_PREFIX)
    except RuntimeError as e:
        raise InputError(f"checkpoint {directory}: {OPTIMIZER_FILE} does not fit the model ({e})") from None
    _check_digest(directory, OPTIMIZER_FILE, meta)
    optimizer.t = meta["adamw_t"]
