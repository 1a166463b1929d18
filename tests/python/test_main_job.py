"""The training and sampling commands: exact resume, Ctrl-C, sampling, and bad input ending in one error
line without touching a checkpoint. Runs use tiny models through command-line flags."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import corvane
from cli import TINY, assert_one_error_line, digest, meta, run
from corvane import checkpoint, data, train, variants
from corvane.errors import InputError
from corvane.sample import generate


@pytest.fixture(scope="module")
def good_checkpoint(tmp_path_factory, corpus_file):
    out = tmp_path_factory.mktemp("ck") / "run"
    r = run("train", *TINY, "--data", corpus_file, "--steps", 2, "--out", out)
    assert r.returncode == 0, r.stderr
    return out


def test_resumed_run_equals_an_uninterrupted_one(tmp_path):
    """Default corpus; 6 steps straight against 3 steps, stop, resume for 3. Same batches (seeded by step),
    same schedule position (rebuilt by stepping), same AdamW moments and t: identical losses and files."""
    flags = [*TINY, "--steps", 6, "--eval-every", 2]
    straight = run("train", *flags, "--out", tmp_path / "straight")
    assert straight.returncode == 0, straight.stderr
    first = run("train", *flags, "--out", tmp_path / "split", "--stop-at", 3)
    assert first.returncode == 0, first.stderr
    assert "stopped at step 3 of 6" in first.stdout
    assert meta(tmp_path / "split")["step"] == 3
    second = run("train", "--resume", tmp_path / "split", "--eval-every", 2, "--sample-bytes", 0)
    assert second.returncode == 0, second.stderr

    a, b = meta(tmp_path / "straight"), meta(tmp_path / "split")
    assert len(a["history"]["train"]) == 6
    assert a["history"] == b["history"]
    assert a["step"] == b["step"] == a["adamw_t"] == b["adamw_t"] == 6
    for name in ("model.safetensors", "optimizer.safetensors"):
        assert (tmp_path / "straight" / name).read_bytes() == (tmp_path / "split" / name).read_bytes()
    # The schedule really moved: a run resumed without rebuilding it would have used other learning rates.
    assert a["history"]["train"][3:] != a["history"]["train"][:3]


def test_training_lowers_the_loss_and_ends_with_a_sample(tmp_path, corpus_file):
    r = run("train", *TINY[:-2], "--data", corpus_file, "--steps", 40, "--lr", 1e-2, "--eval-every", 40,
            "--sample-bytes", 30, "--prompt", "def ", "--out", tmp_path / "run")
    assert r.returncode == 0, r.stderr
    m = meta(tmp_path / "run")
    assert m["history"]["val"][-1][1] < np.log(256) - 1.0
    assert "\nsample:\ndef " in r.stdout
    assert (tmp_path / "run" / "loss.png").read_bytes()[:4] == b"\x89PNG"
    assert m["data"]["source"] == str(corpus_file) and m["model"]["vocab"] == 256


def test_ctrl_c_stops_cleanly_with_a_resumable_checkpoint(tmp_path, corpus_file):
    out = tmp_path / "run"
    proc = subprocess.Popen([sys.executable, "-m", "corvane.train", *TINY, "--data", str(corpus_file),
                             "--steps", "100000", "--out", str(out)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in proc.stdout:
        if line.startswith("corvane.train:"):
            break
    time.sleep(1.0)
    proc.send_signal(signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=300)
    assert proc.returncode == 130, stderr
    assert "Traceback" not in stderr and "interrupted at step" in stderr
    m = meta(out)
    assert len(m["history"]["train"]) == m["step"] == m["adamw_t"]
    r = run("train", "--resume", out, "--stop-at", m["step"] + 1)
    assert r.returncode == 0, r.stderr
    assert meta(out)["step"] == m["step"] + 1


def test_sample_command_is_seeded(good_checkpoint):
    args = (good_checkpoint, "--prompt", "def f", "--bytes", 40, "--temperature", 1.0, "--top-k", 0)
    a, b, c = run("sample", *args, "--seed", 3), run("sample", *args, "--seed", 3), run("sample", *args, "--seed", 4)
    assert a.returncode == 0, a.stderr
    assert a.stdout == b.stdout != c.stdout
    assert "\ndef f" in "\n" + a.stdout  # a line of its own after the library's load banner
    greedy = run("sample", good_checkpoint, "--temperature", 0, "--bytes", 20)
    top1 = run("sample", good_checkpoint, "--top-k", 1, "--bytes", 20, "--seed", 9)
    assert greedy.stdout == top1.stdout


def test_generate_runs_without_recording_and_slides_the_context(good_checkpoint):
    m = checkpoint.load_meta(good_checkpoint)
    model = checkpoint.load_model(good_checkpoint, m)
    prompt = b"x" * 40  # longer than n_ctx 16
    live = corvane.live_variables()
    out = generate(model, m["model"]["n_ctx"], prompt, 5, temperature=0.5, top_k=3, seed=1)
    assert corvane.live_variables() == live
    assert out[:40] == prompt and len(out) == 45
    assert corvane.grad_enabled()


def test_default_corpus_is_fixed_and_the_defaults_are_valid():
    a, b = data.load_corpus(None), data.load_corpus("stdlib")
    assert a.sha256 == b.sha256 and a.data.size > 100_000 and a.files == b.files
    model, settings = train.fresh_settings(train.parse_args([]))
    assert model.vocab == 256 and model.n_ctx >= settings.seq_len
    tr, val = data.split(a.data, settings.val_fraction, settings.seq_len)
    assert tr.size + val.size == a.data.size and abs(val.size - 0.1 * a.data.size) <= 1


def test_a_corpus_that_is_a_stream_is_read_up_to_a_limit(monkeypatch):
    monkeypatch.setattr(data, "STREAM_LIMIT", 1000)
    with pytest.raises(InputError, match=r"^corpus /dev/zero is not a regular file and gives more than "
                                         r"0.000953674 MiB; save it to a file and pass that$"):
        data.load_corpus("/dev/zero")
    read, write = os.pipe()  # a pipe within the limit reads whole, as --data <(command) gives it
    os.write(write, b"x" * 1000)
    os.close(write)
    try:
        assert data.load_corpus(f"/dev/fd/{read}").data.size == 1000
    finally:
        os.close(read)


def test_batches_depend_only_on_seed_and_step():
    d = np.arange(1000, dtype=np.int64) % 256
    ids, targets = data.train_batch(d, 7, 0, 3, 10)
    assert (ids, targets) == data.train_batch(d, 7, 0, 3, 10)
    assert ids != data.train_batch(d, 8, 0, 3, 10)[0]
    assert np.array_equal((np.asarray(ids) + 1) % 256, targets)  # targets are the next bytes


def bad_resume_cases():
    def cut(keep):
        def damage(d):
            p = d / "model.safetensors"
            p.write_bytes(keep(p.read_bytes()))
        return damage

    def other_model(d):
        r = run("train", *TINY, "--d", 8, "--steps", 1, "--data", d / "corpus.txt", "--out", d / "other")
        assert r.returncode == 0, r.stderr
        shutil.copy(d / "other" / "model.safetensors", d / "model.safetensors")

    def flip_last_bit(name):
        def damage(d):
            p = d / name
            b = bytearray(p.read_bytes())
            b[-4] ^= 1  # the lowest mantissa bit of the last float: still finite, still loads
            p.write_bytes(bytes(b))
        return damage

    def short_offsets(d):
        # A data_offsets list of one entry: the reader's out-of-range error, found by fuzzing.
        p = d / "model.safetensors"
        b = p.read_bytes()
        n = int.from_bytes(b[:8], "little")
        header = json.loads(b[8:8 + n])
        header[sorted(header)[0]]["data_offsets"] = [0]
        text = json.dumps(header).encode()
        p.write_bytes(len(text).to_bytes(8, "little") + text + b[8 + n:])

    def fifo(name):
        def damage(d):
            os.remove(d / name)
            os.mkfifo(d / name)
        return damage

    return [
        ("missing checkpoint", lambda d: shutil.rmtree(d), "does not exist or is not a directory"),
        ("flipped bit in the weights", flip_last_bit("model.safetensors"),
         "model.safetensors does not match the SHA-256 recorded in checkpoint.json"),
        ("flipped bit in the optimizer state", flip_last_bit("optimizer.safetensors"),
         "optimizer.safetensors does not match the SHA-256 recorded in checkpoint.json", ("train",)),
        ("checkpoint.json a FIFO", fifo("checkpoint.json"), "checkpoint.json is not a regular file"),
        ("weights a FIFO", fifo("model.safetensors"), "model.safetensors cannot be read"),
        ("checkpoint.json nested deeply", lambda d: (d / "checkpoint.json").write_text("[" * 200_000),
         "checkpoint.json is unreadable (nested too deeply)"),
        ("malformed digests", lambda d: (d / "checkpoint.json").write_text(
            json.dumps({**meta(d), "sha256": {"../model.safetensors": "0" * 64}})),
         "checkpoint.json 'sha256' is not a map of file names to SHA-256 digests"),
        ("corrupt json", lambda d: (d / "checkpoint.json").write_text("{\"format\": "), "checkpoint.json is unreadable"),
        ("truncated weights", cut(lambda b: b[:-64]), "model.safetensors is corrupt (safetensors: short read at "),
        ("short data_offsets", short_offsets, "model.safetensors is corrupt (vector::_M_range_check"),
        ("truncated header", cut(lambda b: b[:100]), "model.safetensors is corrupt ([json.exception.parse_error"),
        ("weights of another model", other_model, "model.safetensors does not fit the model (load_state_dict: shape mismatch"),
        ("missing optimizer", lambda d: os.remove(d / "optimizer.safetensors"), "has no optimizer.safetensors",
         ("train",)),
        ("history of another length", lambda d: (d / "checkpoint.json").write_text(
            json.dumps({**meta(d), "step": 5})), "its loss history does not match its step 5", ("train",)),
        ("stored config far larger than its weights", lambda d: (d / "checkpoint.json").write_text(
            json.dumps({**meta(d), "model": {**meta(d)["model"], "n_layers": 100_000}})),
         "model.safetensors holds 7664 weights, fewer than the 204804352 its model configuration needs at least"),
        ("adamw_t beyond 64 bits", lambda d: (d / "checkpoint.json").write_text(
            json.dumps({**meta(d), "adamw_t": 2**64})), "adamw_t must be an integer from 0 to 2**63 - 1"),
        ("impossible stored config", lambda d: (d / "checkpoint.json").write_text(
            json.dumps({**meta(d), "model": {**meta(d)["model"], "n_heads": 3}})), "is not divisible by n_heads"),
    ]


@pytest.mark.parametrize("name, damage, message, commands",
                         [(*c, ("train", "sample"))[:4] for c in bad_resume_cases()],
                         ids=[c[0] for c in bad_resume_cases()])
def test_bad_checkpoint_is_one_error_line(tmp_path, good_checkpoint, corpus_file, name, damage, message,
                                          commands):
    ck = tmp_path / "ck"
    shutil.copytree(good_checkpoint, ck)
    shutil.copy(corpus_file, ck / "corpus.txt")
    damage(ck)
    before = digest(ck) if ck.exists() else None
    for module in commands:
        r = run(module, "--resume", ck) if module == "train" else run(module, ck)
        assert_one_error_line(r, module, message)
        assert (digest(ck) if ck.exists() else None) == before


@pytest.mark.parametrize("flags, message", [
    (["--data", "{tmp}/missing.txt"], "missing.txt does not exist"),
    (["--data", "{tmp}/empty.txt"], "empty.txt is empty"),
    (["--data", "{tmp}"], "is a directory, not a text file"),
    (["--data", "{tmp}/empty.txt/x"], "cannot be read: Not a directory"),
    (["--data", "{tmp}/short.txt"], "must each hold at least --seq-len + 1 = 17 bytes"),
    (["--d", 30, "--heads", 4], "--d 30 is not divisible by --n-heads 4"),
    (["--seq-len", 64, "--n-ctx", 32], "--seq-len 64 is longer than the context --n-ctx 32"),
    (["--lr", 0], "--lr must be a finite number > 0.0"),
    (["--batch-size", 0], "--batch-size must be a positive integer"),
    (["--val-fraction", 1.5], "--val-fraction must lie strictly between 0 and 1"),
    (["--out", "{tmp}"], "is not a corvane checkpoint; choose another --out"),
    (["--prompt", ""], "--prompt must not be empty"),
    (["--out", "/proc/corvane-run"], "cannot write a checkpoint to /proc/corvane-run"),
])
def test_bad_training_input_is_one_error_line(tmp_path, corpus_file, flags, message):
    (tmp_path / "empty.txt").write_bytes(b"")
    (tmp_path / "short.txt").write_bytes(b"0123456789" * 3)
    args = [*TINY, "--steps", 1, "--data", corpus_file, "--out", tmp_path / "out"]
    args += [str(f).format(tmp=tmp_path) for f in flags]
    before = digest(tmp_path)
    r = run("train", *args)
    assert_one_error_line(r, "train", message)
    assert digest(tmp_path) == before


def test_checkpoints_record_digests_and_load_without_them(tmp_path, corpus_file):
    ck = tmp_path / "ck"
    r = run("train", *TINY, "--data", corpus_file, "--steps", 3, "--stop-at", 1, "--out", ck)
    assert r.returncode == 0, r.stderr
    m = meta(ck)
    assert m["version"] == 1
    assert m["sha256"] == {name: digest(ck)[name] for name in ("model.safetensors", "optimizer.safetensors")}
    # A checkpoint written before digests were recorded still samples and resumes.
    del m["sha256"]
    (ck / "checkpoint.json").write_text(json.dumps(m))
    assert run("sample", ck, "--bytes", 4).returncode == 0
    r = run("train", "--resume", ck)
    assert r.returncode == 0, r.stderr
    assert meta(ck)["step"] == 3 and meta(ck)["sha256"]["model.safetensors"] == digest(ck)["model.safetensors"]


def test_resume_refuses_changed_settings_and_corpus(tmp_path, good_checkpoint, corpus_file):
    ck = tmp_path / "ck"
    shutil.copytree(good_checkpoint, ck)
    before = digest(ck)
    r = run("train", "--resume", ck, "--lr", 0.5)
    started_with = meta(ck)["train"]["lr"]
    assert r.returncode == 2 and f"--lr 0.5 differs from the checkpoint's {started_with}" in r.stderr
    changed = tmp_path / "corpus.txt"
    changed.write_text(corpus_file.read_text() + "more")
    m = meta(ck)
    m["data"]["source"] = str(changed)
    (ck / "checkpoint.json").write_text(json.dumps(m))
    before = digest(ck)
    r = run("train", "--resume", ck)
    assert r.returncode == 2 and "has changed since checkpoint" in r.stderr
    assert digest(ck) == before


def test_divergence_keeps_the_last_good_checkpoint(tmp_path, corpus_file):
    out = tmp_path / "run"
    r = run("train", *TINY, "--data", corpus_file, "--steps", 50, "--lr", 1e30, "--warmup", 0,
            "--ckpt-every", 1, "--clip", 0, "--out", out)
    assert r.returncode == 2 and "training diverged by step" in r.stderr
    assert r.stderr.splitlines() == [r.stderr.strip()]
    m = meta(out)
    assert m["step"] >= 1 and all(np.isfinite(m["history"]["train"]))
    checkpoint.load_model(out, checkpoint.load_meta(out))  # finite weights, loads


@pytest.mark.parametrize("exchange", [True, False], ids=["rename-exchange", "two-renames"])
def test_checkpoint_save_replaces_the_directory_whole(tmp_path, good_checkpoint, monkeypatch, exchange):
    """A second save swaps the directory in whole and leaves no temporary siblings behind, also where the
    atomic exchange is unavailable."""
    if not exchange:
        monkeypatch.setattr(checkpoint, "_exchange", lambda a, b: False)
    ck = tmp_path / "ck"
    shutil.copytree(good_checkpoint, ck)
    m = checkpoint.load_meta(ck)
    model = checkpoint.load_model(ck, m)
    opt = variants.build_optimizer(model, checkpoint.variant_of(m), 1e-3, 0.01)  # the run's own optimizer
    checkpoint.load_optimizer_state(ck, m, opt)
    m2 = {k: v for k, v in m.items() if k not in ("format", "version")}
    (ck / "stale").write_text("from the previous checkpoint")
    checkpoint.save(ck, model, opt, {**m2, "step": 2})
    assert sorted(os.listdir(tmp_path)) == ["ck"]
    assert sorted(os.listdir(ck)) == ["checkpoint.json", "model.safetensors", "optimizer.safetensors"]
    assert (ck / "model.safetensors").read_bytes() == (good_checkpoint / "model.safetensors").read_bytes()


def test_rename_exchange_swaps_two_directories(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    (tmp_path / "a" / "from_a").touch()
    assert checkpoint._exchange(tmp_path / "a", tmp_path / "b")
    assert os.listdir(tmp_path / "b") == ["from_a"] and os.listdir(tmp_path / "a") == []


def test_next_run_removes_the_leftovers_of_killed_writers(tmp_path, corpus_file):
    """A writer killed mid-save leaves .<name>.tmp-<pid> beside the checkpoint; the next run in that output
    directory removes those whose process is gone and leaves a live writer's and other directories' alone."""
    finished = subprocess.Popen([sys.executable, "-c", "pass"])
    finished.wait()
    gone, alive = finished.pid, os.getpid()
    leftovers = {name: tmp_path / name for name in
                 (f".run.tmp-{gone}", f".run.tmp-{alive}", f".other.tmp-{gone}", f".run.old-{gone}")}
    for path in leftovers.values():
        path.mkdir()
        (path / "model.safetensors").write_bytes(b"\0" * 4096)
    # Without a checkpoint in run, .old-<pid> may be the only copy of one: kept.
    checkpoint.remove_dead_leftovers(tmp_path / "run")
    assert leftovers[f".run.old-{gone}"].exists() and not leftovers[f".run.tmp-{gone}"].exists()

    leftovers[f".run.tmp-{gone}"].mkdir()
    r = run("train", *TINY, "--data", corpus_file, "--steps", 1, "--out", tmp_path / "run")
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == sorted(
        [f".run.tmp-{alive}", f".other.tmp-{gone}", f".run.old-{gone}"])
    # Once run holds a checkpoint again, a dead writer's .old-<pid> is a stale copy.
    checkpoint.remove_dead_leftovers(tmp_path / "run")
    assert not leftovers[f".run.old-{gone}"].exists()
