"""Tokenizers of the language-model commands: raw bytes (vocabulary 256, the default) or byte-level
BPE through the `tokenizers` package.

A training checkpoint records its tokenizer in checkpoint.json under "tokenizer" ({"kind": "bytes"},
or {"kind": "bpe", "file": "tokenizer.json"} with the file beside the weights); checkpoints without the
entry are byte-level. A Hugging Face GPT-2 directory carries tokenizer.json or vocab.json with merges.txt.
"""
from __future__ import annotations

import os
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from .extras import require
from . import files

BYTES = "bytes"
BPE = "bpe"
KINDS = (BYTES, BPE)
TOKENIZER_FILE = "tokenizer.json"
_PURPOSE = "a BPE tokenizer (--tokenizer bpe, or a Hugging Face tokenizer file)"
Ids = npt.NDArray[Any]  # a corpus as token ids (uint8 bytes or int32 BPE ids)


class ByteTokenizer:
    """Every byte is a token; text is UTF-8 (undecodable input bytes kept through surrogateescape)."""

    kind = BYTES
    vocab_size = 256

    def encode(self, text: str) -> list[int]:
        return list(text.encode("utf-8", errors="surrogateescape"))

    def encode_corpus(self, data: Ids) -> Ids:
        return data

    def decode(self, ids: Iterable[int]) -> str:
        return bytes(ids).decode("utf-8", errors="replace")

    def describe(self) -> dict[str, str]:
        return {"kind": BYTES}

    def save(self, directory: str) -> None:
        pass


class BPETokenizer:
    """A `tokenizers.Tokenizer` (byte-level BPE for the ones trained here)."""

    kind = BPE

    def __init__(self, tok: Any) -> None:
        self.tok = tok
        self.vocab_size: int = tok.get_vocab_size()

    @classmethod
    def train(cls, data: Ids, vocab_size: int) -> BPETokenizer:
        """Byte-level BPE of vocab_size tokens (fewer when the text has no more merges) learned from
        the corpus bytes (read as UTF-8, undecodable bytes replaced)."""
        t = require("tokenizers", _PURPOSE)
        Tokenizer, decoders, models, pre_tokenizers, trainers = (t.Tokenizer, t.decoders, t.models,
                                                                 t.pre_tokenizers, t.trainers)
        tok = Tokenizer(models.BPE())
        tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
        tok.decoder = decoders.ByteLevel()
        trainer = trainers.BpeTrainer(vocab_size=vocab_size, show_progress=False,
                                      initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
        tok.train_from_iterator(_text(data).splitlines(keepends=True), trainer)
        return cls(tok)

    @classmethod
    def from_file(cls, path: str) -> BPETokenizer:
        Tokenizer = require("tokenizers", _PURPOSE).Tokenizer
        if not os.path.lexists(path):
            raise ValueError(f"tokenizer {path} does not exist")
        try:
            files.check_regular(path)  # the package would block on a FIFO
        except OSError:
            raise ValueError(f"tokenizer {path} does not exist") from None  # a dangling link
        except files.NotRegularFile as e:
            raise ValueError(f"tokenizer {e}") from None
        try:
            return cls(Tokenizer.from_file(path))
        except Exception as e:  # the package reports every parse failure as a plain Exception
            raise ValueError(f"tokenizer {path} is corrupt ({str(e).splitlines()[0] if str(e) else e!r})") from None

    @classmethod
    def from_vocab_merges(cls, vocab_path: str, merges_path: str) -> BPETokenizer:
        t = require("tokenizers", _PURPOSE)
        Tokenizer, decoders, models, pre_tokenizers = t.Tokenizer, t.decoders, t.models, t.pre_tokenizers
        try:
            tok = Tokenizer(models.BPE.from_file(vocab_path, merges_path))
        except Exception as e:
            raise ValueError(f"tokenizer {vocab_path} with {merges_path} is corrupt ({e})") from None
        tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
        tok.decoder = decoders.ByteLevel()
        return cls(tok)

    def encode(self, text: str) -> list[int]:
        """ValueError for text holding bytes that are not UTF-8 (kept as lone surrogates, as command-line
        arguments keep them): the tokenizers package encodes only valid text."""
        try:
            text.encode("utf-8")
        except UnicodeEncodeError as e:
            raise ValueError(f"the text is not valid UTF-8 (undecodable byte at character {e.start}); "
                             f"a BPE tokenizer encodes text only") from None
        return list(self.tok.encode(text).ids)

    def encode_corpus(self, data: Ids) -> Ids:
        return np.asarray(self.tok.encode(_text(data)).ids, dtype=np.int32)

    def decode(self, ids: Iterable[int]) -> str:
        return str(self.tok.decode(list(ids)))

    def describe(self) -> dict[str, str]:
        return {"kind": BPE, "file": TOKENIZER_FILE}

    def save(self, directory: str) -> None:
        self.tok.save(os.path.join(directory, TOKENIZER_FILE))


Tokenizer = Union[ByteTokenizer, BPETokenizer]


def _text(data: Ids) -> str:
    return bytes(np.asarray(data, dtype=np.uint8)).decode("utf-8", errors="replace")


def check_vocab(tokenizer: Tokenizer, vocab: int, where: str) -> None:
    if tokenizer.vocab_size != vocab:
        raise ValueError(f"{where}: the tokenizer has {tokenizer.vocab_size} tokens but the model's vocabulary is "
                         f"{vocab}")


def build(kind: str, vocab_size: int, data: Ids) -> Tokenizer:
    """The tokenizer of a new training run over the corpus bytes."""
    if kind == BYTES:
        return ByteTokenizer()
    if not isinstance(vocab_size, int) or not 257 <= vocab_size <= 1_000_000:
        raise ValueError(f"--vocab-size must be an integer from 257 to 1000000, got {vocab_size!r}")
    return BPETokenizer.train(data, vocab_size)


def from_checkpoint(directory: str, meta: Mapping[str, Any]) -> Tokenizer:
    """The tokenizer a training checkpoint records, checked against its model's vocabulary."""
    entry = meta.get("tokenizer", {"kind": BYTES})
    if not isinstance(entry, dict) or entry.get("kind") not in KINDS:
        raise ValueError(f"checkpoint {directory}: unknown tokenizer {entry!r}")
    tok: Tokenizer
    if entry["kind"] == BYTES:
        tok = ByteTokenizer()
    else:
        # The file is named by a checkpoint that may come from elsewhere: it must lie in the directory.
        name = entry.get("file", TOKENIZER_FILE)
        if not isinstance(name, str) or name in ("", ".", "..") or os.path.basename(name) != name:
            raise ValueError(f"checkpoint {directory}: tokenizer file {name!r} is not a file name in the checkpoint")
        tok = BPETokenizer.from_file(os.path.join(directory, name))
    check_vocab(tok, meta["model"]["vocab"], f"checkpoint {directory}")
    return tok


def from_hf_directory(directory: str) -> BPETokenizer | None:
    """tokenizer.json, else vocab.json with merges.txt, of a Hugging Face model directory; None when
    it has neither."""
    path = os.path.join(directory, TOKENIZER_FILE)
    if os.path.exists(path):
        return BPETokenizer.from_file(path)
    vocab, merges = os.path.join(directory, "vocab.json"), os.path.join(directory, "merges.txt")
    if os.path.isfile(vocab) and os.path.isfile(merges):
        return BPETokenizer.from_vocab_merges(vocab, merges)
    return None


def stream_text(tokenizer: Tokenizer, ids: Iterable[int]) -> Iterator[str]:
    """Yields the text of the ids piece by piece as they arrive: after each id, what its decoding adds
    to what was yielded. A trailing replacement character (a character cut between tokens) is held back
    until the next id completes it; the pieces join to tokenizer.decode of all the ids."""
    seen: list[int] = []
    shown, text = "", ""
    for i in ids:
        seen.append(i)
        text = tokenizer.decode(seen)
        ready = text.rstrip("\ufffd")
        if ready.startswith(shown) and len(ready) > len(shown):
            yield ready[len(shown):]
            shown = ready
    if text.startswith(shown) and len(text) > len(shown):
        yield text[len(shown):]
