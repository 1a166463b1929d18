"""The training command's variants (attention, depth mixing, optimizer, block recomputation): each
trains, resumes to the uninterrupted run's exact losses and files, samples, and refuses bad or
mismatched settings with one error line and nothing written."""
import json
import shutil

import pytest

from _corvane import nn
from cli import assert_one_error_line, digest, meta, run
from corvane import checkpoint, train, variants

TINY = ["--d", "16", "--layers", "2", "--heads", "2", "--seq-len", "16", "--batch-size", "2", "--warmup", "2",
        "--eval-batches", "1", "--sample-bytes", "0", "--eval-every", "2"]

VARIANTS = {
    "window + muon": ["--attention", "window", "--window", "4", "--global-tokens", "1", "--optimizer", "muon"],
    "linear": ["--attention", "linear"],
    "depth attention + checkpointed blocks": ["--depth-attention", "--checkpoint-blocks"],
    "softmax + muon + checkpointed blocks": ["--optimizer", "muon", "--checkpoint-blocks"],
}


@pytest.mark.parametrize("name", VARIANTS)
def test_variant_resumes_exactly_and_samples(name, tmp_path, corpus_file):
    flags = [*TINY, *VARIANTS[name], "--data", corpus_file, "--steps", 4]
    straight = run("train", *flags, "--out", tmp_path / "straight")
    assert straight.returncode == 0, straight.stderr
    first = run("train", *flags, "--out", tmp_path / "split", "--stop-at", 2)
    assert first.returncode == 0, first.stderr
    second = run("train", "--resume", tmp_path / "split", "--eval-every", 2, "--sample-bytes", 0)
    assert second.returncode == 0, second.stderr

    a, b = meta(tmp_path / "straight"), meta(tmp_path / "split")
    assert a["history"] == b["history"] and len(a["history"]["train"]) == 4
    assert a["schedule"] == b["schedule"] and b["schedule"]["step_count"] == 4
    given = {k: v for k, v in vars(train.parse_args(VARIANTS[name])).items()
             if k in variants.DEFAULTS and v is not None}
    assert a["variant"] == b["variant"] == variants.check({**train.VARIANT_DEFAULTS.to_dict(), **given})
    for file in ("model.safetensors", "optimizer.safetensors"):
        assert (tmp_path / "straight" / file).read_bytes() == (tmp_path / "split" / file).read_bytes()

    sample = run("sample", tmp_path / "split", "--bytes", 10, "--prompt", "def ")
    assert sample.returncode == 0, sample.stderr
    assert "def " in sample.stdout


def test_a_fresh_run_defaults_to_muon_and_a_checkpoint_without_variant_to_adamw(tmp_path, corpus_file):
    out = tmp_path / "run"
    r = run("train", *TINY, "--data", corpus_file, "--steps", 1, "--out", out)
    assert r.returncode == 0, r.stderr
    assert meta(out)["variant"] == {**variants.DEFAULTS, "optimizer": "muon"}
    assert "muon.buf.0" in set(checkpoint._load_tensors(out, checkpoint.OPTIMIZER_FILE))
    assert checkpoint.variant_of({k: v for k, v in meta(out).items() if k != "variant"}) == variants.Variant()


def test_variant_checkpoints_hold_what_the_variant_trains(tmp_path, corpus_file):
    out = tmp_path / "run"
    r = run("train", *TINY, *VARIANTS["window + muon"], "--data", corpus_file, "--steps", 1, "--out", out)
    assert r.returncode == 0, r.stderr
    opt_keys = set(checkpoint._load_tensors(out, checkpoint.OPTIMIZER_FILE))
    assert "muon.buf.0" in opt_keys and "adamw.m.0" in opt_keys
    m = meta(out)
    model = checkpoint.load_model(out, m)
    assert isinstance(model.h[0].attn, nn.SlidingWindowAttention)
    assert "window 4, 1 global" in r.stdout


def test_hybrid_optimizer_routes_matrices_to_muon():
    c = nn.GPT2Config()
    c.vocab, c.n_ctx, c.d, c.n_layers, c.n_heads = 16, 8, 8, 1, 2
    model = variants.build_model(c, 0, {"depth_attention": True})
    hidden, rest = variants.split_parameters(model)
    assert all(min(p.shape) >= 2 for p in hidden)
    names = {id(p): n for n, p in model.named_parameters()}
    assert {names[id(p)] for p in hidden} == {"depth.f.0.attn.c_attn.weight", "depth.f.0.attn.c_proj.weight",
                                              "depth.f.0.mlp.c_fc.weight", "depth.f.0.mlp.c_proj.weight"}
    assert "wte.weight" in {names[id(p)] for p in rest} and "depth.w.1" in {names[id(p)] for p in rest}
    assert len(hidden) + len(rest) == len(model.parameters())


@pytest.mark.parametrize("variant, message", [
    ({"attention": "flash"}, "unknown attention 'flash'"),
    ({"optimizer": "lion"}, "unknown optimizer 'lion'"),
    ({"attention": "window", "window": 0}, "window must be an integer >= 1"),
    ({"muon_lr": -1.0}, "--muon-lr must be a finite number > 0"),
    ({"depth": True}, "unknown variant setting 'depth'"),
])
def test_variant_errors_in_python_are_value_errors(variant, message):
    with pytest.raises(ValueError, match=message):
        variants.check(variant)


def test_variant_errors_from_the_python_entry_point_are_value_errors(tmp_path, corpus_file):
    with pytest.raises(ValueError, match="unknown optimizer 'lion'"):
        train.main([*TINY, "--optimizer", "lion", "--data", str(corpus_file), "--out", str(tmp_path / "out")])
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("flags, message", [
    (["--attention", "flash"], "unknown attention 'flash'"),
    (["--optimizer", "lion"], "unknown optimizer 'lion'"),
    (["--attention", "window", "--window", "0"], "window must be an integer >= 1, got 0"),
    (["--attention", "window", "--global-tokens", "-1"], "global tokens must be an integer >= 0"),
])
def test_bad_variant_flags_are_one_error_line(flags, message, tmp_path, corpus_file):
    before = digest(tmp_path)
    r = run("train", *TINY, *flags, "--data", corpus_file, "--steps", 1, "--out", tmp_path / "out")
    assert_one_error_line(r, "train", message)
    assert digest(tmp_path) == before and not (tmp_path / "out").exists()


def test_resume_with_another_variant_is_refused_but_recomputation_may_change(tmp_path, corpus_file):
    out = tmp_path / "run"
    r = run("train", *TINY, "--optimizer", "adamw", "--data", corpus_file, "--steps", 3, "--stop-at", 1, "--out", out)
    assert r.returncode == 0, r.stderr
    before = digest(out)
    for flags, message in [(["--attention", "window"], "--attention window differs from the checkpoint's softmax"),
                           (["--optimizer", "muon"], "--optimizer muon differs from the checkpoint's adamw"),
                           (["--depth-attention"], "--depth-attention True differs from the checkpoint's False")]:
        r = run("train", "--resume", out, *flags)
        assert r.returncode == 2 and message in r.stderr, r.stderr
        assert digest(out) == before
    r = run("train", "--resume", out, "--checkpoint-blocks", "--stop-at", 2)
    assert r.returncode == 0, r.stderr
    assert meta(out)["variant"]["checkpoint_blocks"] is True


def test_a_checkpoint_with_a_bad_variant_is_one_error_line(tmp_path, corpus_file):
    out = tmp_path / "run"
    assert run("train", *TINY, "--data", corpus_file, "--steps", 1, "--out", out).returncode == 0
    m = meta(out)
    m["variant"]["attention"] = "flash"
    (out / "checkpoint.json").write_text(json.dumps(m))
    before = digest(out)
    for r in (run("train", "--resume", out), run("sample", out)):
        assert r.returncode == 2 and "variant: unknown attention 'flash'" in r.stderr, r.stderr
    assert digest(out) == before


def test_a_resume_restores_the_schedule_from_the_checkpoint(tmp_path, corpus_file):
    """The stored schedule state is what a resumed run continues from: changing it changes the losses."""
    flags = [*TINY, "--data", corpus_file, "--steps", 4, "--warmup", 0, "--lr", 0.01]
    r = run("train", *flags, "--out", tmp_path / "split", "--stop-at", 2)
    assert r.returncode == 0, r.stderr
    stored = meta(tmp_path / "split")
    assert stored["schedule"]["step_count"] == 2 and len(stored["schedule"]["base_lrs"]) == 2  # two groups
    shutil.copytree(tmp_path / "split", tmp_path / "floor")
    (tmp_path / "floor" / "checkpoint.json").write_text(json.dumps(
        {**stored, "schedule": {**stored["schedule"], "min_lrs": [0.5, 0.5]}}))
    for d in ("split", "floor"):
        r = run("train", "--resume", tmp_path / d, "--eval-every", 2, "--sample-bytes", 0)
        assert r.returncode == 0, r.stderr
    a, b = meta(tmp_path / "split")["history"]["train"], meta(tmp_path / "floor")["history"]["train"]
    assert a[:3] == b[:3] and a[3] != b[3]  # step 3 already ran at the stored (changed) rates
    assert meta(tmp_path / "floor")["schedule"]["min_lrs"] == [0.5, 0.5]
