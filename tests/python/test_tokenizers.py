"""Tokenizers: byte-level BPE learned by the training command and kept in its checkpoints, and the
tokenizer of a Hugging Face GPT-2 directory used by load_hf_gpt2 and the sample command, whose greedy
text matches transformers' generate. Bad tokenizers end in one error line (exit 2) or a ValueError."""
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
import torch
import transformers

import corvane
from cli import TINY, assert_one_error_line, meta, run
from corvane import checkpoint
from corvane import tokenizer as tokenizers_

TEXT = "def alpha(x):\n    return beta(x) + gamma\n\nclass Delta:\n    pass\n" * 40


@pytest.fixture(scope="module")
def bpe():
    return tokenizers_.BPETokenizer.train(np.frombuffer(TEXT.encode(), dtype=np.uint8), 300)


def test_learned_bpe_round_trips_and_merges(bpe):
    assert 256 < bpe.vocab_size <= 300
    for text in ["def alpha(x):", "  héllo wörld ✓", "\n\n"]:
        assert bpe.decode(bpe.encode(text)) == text
    assert len(bpe.encode("def alpha(x):")) < len("def alpha(x):")  # merges learned from the corpus


def test_stream_text_joins_to_the_whole_decoding(bpe):
    byte = tokenizers_.ByteTokenizer()
    for tok, text in [(byte, "añb✓c"), (bpe, "def héllo ✓")]:
        ids = tok.encode(text)
        pieces = list(tokenizers_.stream_text(tok, ids))
        assert "".join(pieces) == text and all("\ufffd" not in p for p in pieces)
    # Ids that end inside a character: the held-back replacement character still comes out at the end.
    cut = byte.encode("a✓")[:-1]
    assert list(tokenizers_.stream_text(byte, cut)) == ["a", "\ufffd"]


@pytest.fixture(scope="module")
def bpe_run(tmp_path_factory):
    d = tmp_path_factory.mktemp("bpe")
    (d / "corpus.txt").write_text(TEXT)
    r = run("train", *TINY, "--data", d / "corpus.txt", "--tokenizer", "bpe", "--vocab-size", 300, "--steps", 2,
            "--out", d / "run")
    assert r.returncode == 0, r.stderr
    return d


def test_bpe_training_stores_its_tokenizer_and_samples_text(bpe_run):
    ck = bpe_run / "run"
    m = meta(ck)
    tok = tokenizers_.BPETokenizer.from_file(str(ck / "tokenizer.json"))
    assert m["tokenizer"] == {"kind": "bpe", "file": "tokenizer.json"}
    assert m["model"]["vocab"] == tok.vocab_size
    r = run("sample", ck, "--prompt", "def alpha", "--max-new-tokens", 8, "--temperature", 0)
    assert r.returncode == 0, r.stderr
    model = checkpoint.load_model(str(ck), m)
    prompt = tok.encode("def alpha")
    assert r.stdout.endswith("\n" + tok.decode(prompt + corvane.generate(model, prompt, 8, temperature=0)) + "\n")


def test_a_prompt_that_is_not_utf8_is_refused_by_bpe_and_kept_by_bytes(bpe_run):
    tok = tokenizers_.BPETokenizer.from_file(str(bpe_run / "run" / "tokenizer.json"))
    text = b"def \xff".decode("utf-8", errors="surrogateescape")  # as Python hands over such an argument
    with pytest.raises(ValueError, match=r"^the text is not valid UTF-8 \(undecodable byte at character 4\)"):
        tok.encode(text)
    r = subprocess.run([sys.executable, "-m", "corvane.sample", str(bpe_run / "run"), "--prompt", b"def \xff",
                        "--max-new-tokens", "3"], capture_output=True, text=True, timeout=600)
    assert_one_error_line(r, "sample", "--prompt: the text is not valid UTF-8 (undecodable byte at character 4)")
    assert tokenizers_.ByteTokenizer().encode(text) == list(b"def \xff")


def test_bpe_run_resumes_with_its_tokenizer(bpe_run, tmp_path):
    straight = run("train", *TINY, "--data", bpe_run / "corpus.txt", "--tokenizer", "bpe", "--vocab-size", 300,
                   "--steps", 4, "--out", tmp_path / "straight")
    first = run("train", *TINY, "--data", bpe_run / "corpus.txt", "--tokenizer", "bpe", "--vocab-size", 300,
                "--steps", 4, "--stop-at", 2, "--out", tmp_path / "split")
    second = run("train", "--resume", tmp_path / "split")
    assert straight.returncode == first.returncode == second.returncode == 0, second.stderr
    a, b = meta(tmp_path / "straight"), meta(tmp_path / "split")
    assert a["history"] == b["history"] and len(a["history"]["train"]) == 4
    tokenizer_file = [(tmp_path / run / "tokenizer.json").read_bytes() for run in ("straight", "split")]
    assert tokenizer_file[0] == tokenizer_file[1]


@pytest.mark.parametrize("flags, message", [
    (["--tokenizer", "bytes", "--vocab-size", 300], "--vocab-size applies to --tokenizer bpe only"),
    (["--tokenizer", "bpe", "--vocab-size", 100], "--vocab-size must be an integer from 257"),
])
def test_bad_tokenizer_flags_are_one_error_line(bpe_run, tmp_path, flags, message):
    r = run("train", *TINY, "--data", bpe_run / "corpus.txt", *flags, "--steps", 1, "--out", tmp_path / "o")
    assert_one_error_line(r, "train", message)


@pytest.mark.parametrize("damage, message", [
    (lambda ck: (ck / "tokenizer.json").unlink(), "tokenizer.json does not exist"),
    (lambda ck: (ck / "tokenizer.json").write_text("{\"model\": "), "tokenizer.json is corrupt"),
    (lambda ck: ((ck / "tokenizer.json").unlink(), os.mkfifo(ck / "tokenizer.json")),
     "tokenizer.json is a FIFO, not a regular file"),
    (lambda ck: (ck / "tokenizer.json").write_text((ck / "tokenizer.json").read_text() + " "),
     "tokenizer.json does not match the SHA-256 recorded in checkpoint.json"),
    (lambda ck: (ck / "checkpoint.json").write_text(json.dumps(
        {**meta(ck), "tokenizer": {"kind": "bytes"}})),
     "not 256 as a byte-level model needs"),
    (lambda ck: (ck / "checkpoint.json").write_text(json.dumps(
        {**meta(ck), "tokenizer": {"kind": "bpe", "file": "../other/tokenizer.json"}})),
     "tokenizer file '../other/tokenizer.json' is not a file name in the checkpoint"),
])
def test_bad_checkpoint_tokenizer_is_one_error_line(bpe_run, tmp_path, damage, message):
    ck = tmp_path / "ck"
    shutil.copytree(bpe_run / "run", ck)
    damage(ck)
    for module, args in [("sample", [ck]), ("train", ["--resume", ck])]:
        assert_one_error_line(run(module, *args), module, message)


def test_vocabulary_mismatch_is_refused(bpe_run, tmp_path):
    ck = tmp_path / "ck"
    shutil.copytree(bpe_run / "run", ck)
    other = tokenizers_.BPETokenizer.train(np.frombuffer(TEXT.encode(), dtype=np.uint8), 270)
    other.save(str(ck))
    assert_one_error_line(run("sample", ck), "sample", f"the tokenizer has {other.vocab_size} tokens but the model")


# ---- Hugging Face GPT-2 directories ----

@pytest.fixture(scope="module")
def hf_dir(tmp_path_factory, bpe):
    torch.manual_seed(5)
    cfg = transformers.GPT2Config(vocab_size=bpe.vocab_size, n_positions=32, n_embd=32, n_layer=2, n_head=4)
    model = transformers.GPT2LMHeadModel(cfg).eval()
    with torch.no_grad():
        for p in model.parameters():
            p.add_(torch.randn_like(p) * 0.15)
    path = tmp_path_factory.mktemp("hf") / "gpt2"
    model.save_pretrained(path)
    bpe.save(str(path))
    return model, path


def test_sample_on_a_hugging_face_directory_prints_transformers_greedy_text(hf_dir, bpe):
    model, path = hf_dir
    prompt = "def alpha"
    ids = bpe.encode(prompt)
    with torch.no_grad():
        out = model.generate(torch.tensor([ids]), max_new_tokens=12, do_sample=False, pad_token_id=0)
    expected = bpe.decode(out[0].tolist())
    r = subprocess.run([sys.executable, "-m", "corvane.sample", str(path), "--prompt", prompt, "--max-new-tokens",
                        "12", "--temperature", "0"], capture_output=True, timeout=600)  # bytes: keep any "\r"
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().endswith("\n" + expected + "\n")


def test_load_hf_gpt2_returns_the_directory_tokenizer(hf_dir, bpe, tmp_path):
    _, path = hf_dir
    model, tok = corvane.load_hf_gpt2(path, return_tokenizer=True)
    assert isinstance(model, corvane.nn.GPT2) and tok.encode("def alpha") == bpe.encode("def alpha")
    # vocab.json with merges.txt instead of tokenizer.json.
    alt = tmp_path / "alt"
    shutil.copytree(path, alt)
    (alt / "tokenizer.json").unlink()
    bpe.tok.model.save(str(alt))
    _, tok = corvane.load_hf_gpt2(alt, return_tokenizer=True)
    assert tok.encode("class Delta:") == bpe.encode("class Delta:")
    (alt / "vocab.json").unlink()
    assert corvane.load_hf_gpt2(alt, return_tokenizer=True)[1] is None
    assert_one_error_line(run("sample", alt), "sample", "has neither tokenizer.json nor vocab.json with merges.txt")


@pytest.mark.parametrize("damage, message", [
    (lambda d: (d / "tokenizer.json").write_text("not json"), "tokenizer.json is corrupt"),
    (lambda d: tokenizers_.BPETokenizer.train(np.frombuffer(TEXT.encode(), dtype=np.uint8), 270).save(str(d)),
     "tokens but the model's vocabulary is"),
])
def test_bad_hugging_face_tokenizer(hf_dir, tmp_path, damage, message):
    d = tmp_path / "bad"
    shutil.copytree(hf_dir[1], d)
    damage(d)
    with pytest.raises(ValueError, match=message):
        corvane.load_hf_gpt2(d)
    assert_one_error_line(run("sample", d), "sample", message)


@pytest.mark.parametrize("flags, message", [
    (["--prompt", ""], "--prompt must not be empty"),
    (["--max-new-tokens", -1], "--max-new-tokens must be an int >= 0, got -1"),
    (["--temperature", -0.5], "--temperature must be a finite number >= 0"),
    (["--top-p", 0], "--top-p must lie in (0, 1], got 0.0"),
    (["--top-p", 1.5], "--top-p must lie in (0, 1], got 1.5"),
    (["--top-k", -2], "--top-k must be an int >= 0, got -2"),
])
def test_bad_sampling_flags_are_one_error_line(bpe_run, flags, message):
    assert_one_error_line(run("sample", bpe_run / "run", *flags), "sample", message)


def test_a_stop_id_ends_the_printed_text_before_it(bpe_run):
    ck = bpe_run / "run"
    m = meta(ck)
    tok = checkpoint.load_tokenizer(str(ck), m)
    model = checkpoint.load_model(str(ck), m)
    prompt = tok.encode("def")
    greedy = corvane.generate(model, prompt, 10, temperature=0)
    stop = greedy[3]
    r = run("sample", ck, "--prompt", "def", "--max-new-tokens", 10, "--temperature", 0, "--stop", stop)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("\n" + tok.decode(prompt + greedy[:greedy.index(stop)]) + "\n")
