"""The C++ examples, built against the installed library (static and shared), against the Python package:
checkpoints go both ways and give the same logits, losses and weights, bit for bit.

Run by scripts/test_cpp_install.sh, which builds the examples and names their directories in
CORVANE_CPP_STATIC_BIN and CORVANE_CPP_SHARED_BIN.

The Python side trains exactly as examples/cpp/train_gpt2/train_gpt2.cpp does (its header states the
batches, schedule and optimizers), with the package's own optimizer for Muon (one nn.Muon with an AdamW-rule group).
"""
import os
import pathlib
import subprocess

import numpy as np
import pytest

import _corvane as cv
from corvane import checkpoint, generation, variants

BANNER = "[matmul] Using AVX2 SIMD (8 floats/instruction + FMA)"
ROOT = pathlib.Path(__file__).resolve().parents[2]
KINDS = ("static", "shared")
B, T = 4, 64
LR, WEIGHT_DECAY, MUON_LR, MIN_LR, WARMUP, CLIP = 1e-3, 0.01, 0.02, 1e-4, 10, 1.0
CONFIG = {"vocab": 256, "n_ctx": 64, "d": 64, "n_layers": 2, "n_heads": 4}


@pytest.fixture(params=KINDS)
def bin_dir(request):
    path = os.environ.get(f"CORVANE_CPP_{request.param.upper()}_BIN")
    if not path:
        pytest.fail("run through scripts/test_cpp_install.sh, which builds the examples")
    return pathlib.Path(path)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """About 90 KB of this repository's Python sources."""
    path = tmp_path_factory.mktemp("corpus") / "corpus.txt"
    path.write_bytes(b"".join(p.read_bytes() for p in sorted((ROOT / "python" / "corvane").glob("*.py"))))
    return path


def run(program, *args, status=0):
    """stdout of a C++ example, after checking its status and that the banner came first and once."""
    done = subprocess.run([str(program), *map(str, args)], capture_output=True, text=True)
    assert done.returncode == status, done.stderr
    if status == 0:
        lines = done.stdout.splitlines()
        assert lines[0] == BANNER and lines.count(BANNER) == 1, done.stdout[:200]
    return done


def losses(stdout):
    """{step: loss as printed (%.9g, which round-trips a float)}."""
    out = {}
    for line in stdout.splitlines():
        if line.startswith("step "):
            _, step, _, value = line.split()
            out[int(step)] = value
    return out


def gpt2(seed):
    config = cv.nn.GPT2Config()
    for k, v in CONFIG.items():
        setattr(config, k, v)
    return cv.nn.GPT2(config, seed)


def load_model(directory):
    model = gpt2(seed=1)  # every weight comes from the file
    model.load_state_dict(cv.load_safetensors(str(directory / "model.safetensors")))
    return model


def python_training(text, optimizer, total, steps):
    """(model, optimizer, losses) after `steps` of a run of `total` steps, trained as train_gpt2 does."""
    model = gpt2(seed=0)  # the example's seed
    opt = variants.build_optimizer(model, {"optimizer": optimizer, "muon_lr": MUON_LR}, LR, WEIGHT_DECAY)
    schedule = variants.build_schedule(opt, WARMUP, total, MIN_LR)
    params = model.parameters()
    history = {}
    for s in range(1, steps + 1):
        starts = [((s - 1) * B + b) * T % (len(text) - T) for b in range(B)]
        ids = [i for o in starts for i in text[o:o + T]]
        targets = [i for o in starts for i in text[o + 1:o + T + 1]]
        opt.zero_grad()
        loss = cv.ops.cross_entropy(model(ids, T), targets)
        cv.backward(loss, retain_graph=False)
        cv.ops.clip_grad_norm(params, CLIP)
        schedule.step()
        opt.step()
        history[s] = f"{float(loss.data[0, 0]):.9g}"
    return model, opt, history


def save_python_checkpoint(directory, model, opt, optimizer, total, steps):
    directory.mkdir()
    cv.save_safetensors(str(directory / "model.safetensors"), model.state_dict())
    cv.save_safetensors(str(directory / "optimizer.safetensors"), checkpoint.optimizer_tensors(opt))
    fields = {"format": "corvane-example-gpt2", **CONFIG, "optimizer": optimizer, "total_steps": total,
              "steps_done": steps, "adamw_t": opt.t}
    (directory / "state.txt").write_text("".join(f"{k} {v}\n" for k, v in fields.items()))


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def test_cpp_checkpoint_gives_python_the_same_logits(bin_dir, corpus, tmp_path):
    ck, logits_file = tmp_path / "ck", tmp_path / "logits.safetensors"
    run(bin_dir / "train_gpt2", corpus, ck, "--steps", 3, "--optimizer", "adamw", "--logits", logits_file)
    cpp_logits = cv.load_safetensors(str(logits_file))["logits"]
    model = load_model(ck)
    with cv.no_grad():
        py_logits = model(list(corpus.read_bytes()[:CONFIG["n_ctx"]]), 0).data
    assert cpp_logits.shape == (CONFIG["n_ctx"], CONFIG["vocab"])
    np.testing.assert_array_equal(bits(py_logits), bits(cpp_logits))


@pytest.mark.parametrize("optimizer", ["adamw", "muon"])
def test_checkpoints_resume_across_languages_as_if_uninterrupted(bin_dir, corpus, tmp_path, optimizer):
    total, first = 6, 3
    train = bin_dir / "train_gpt2"
    whole = run(train, corpus, tmp_path / "whole", "--steps", total, "--optimizer", optimizer)
    expected = losses(whole.stdout)
    assert sorted(expected) == list(range(1, total + 1))

    # Python trains the first steps exactly as C++ does, and its checkpoint resumes in C++.
    text = list(corpus.read_bytes())
    model, opt, history = python_training(text, optimizer, total, first)
    assert history == {s: expected[s] for s in range(1, first + 1)}
    save_python_checkpoint(tmp_path / "from_python", model, opt, optimizer, total, first)
    resumed = run(train, corpus, tmp_path / "from_python", "--resume")
    assert losses(resumed.stdout) == {s: expected[s] for s in range(first + 1, total + 1)}
    final = (tmp_path / "whole" / "model.safetensors").read_bytes()
    assert (tmp_path / "from_python" / "model.safetensors").read_bytes() == final

    # A C++ run interrupted after the first steps resumes the same way.
    stopped = run(train, corpus, tmp_path / "cpp", "--steps", total, "--optimizer", optimizer, "--stop-at", first)
    assert losses(stopped.stdout) == {s: expected[s] for s in range(1, first + 1)}
    run(train, corpus, tmp_path / "cpp", "--resume")
    assert (tmp_path / "cpp" / "model.safetensors").read_bytes() == final
    assert (tmp_path / "cpp" / "optimizer.safetensors").read_bytes() == \
        (tmp_path / "from_python" / "optimizer.safetensors").read_bytes()


def test_generation_from_a_cpp_checkpoint(bin_dir, corpus, tmp_path):
    ck = tmp_path / "ck"
    run(bin_dir / "train_gpt2", corpus, ck, "--steps", 20, "--optimizer", "muon")
    model = load_model(ck)
    prompt, n = "def forward(self", 40

    def cpp_ids(*flags):
        out = run(bin_dir / "generate", ck, "--prompt", prompt, "--tokens", n, "--ids", *flags).stdout
        return [int(i) for i in out.splitlines()[1].split()]

    greedy = cpp_ids("--temperature", 0)
    assert greedy == generation.generate(model, list(prompt.encode()), n, temperature=0)
    assert cpp_ids("--temperature", 0.7, "--top-k", 1, "--seed", 5) == greedy

    sampled = cpp_ids("--temperature", 1.5, "--top-k", 5, "--seed", 7)
    assert sampled == cpp_ids("--temperature", 1.5, "--top-k", 5, "--seed", 7)
    assert sampled != greedy
    # Every sampled id is among the five likeliest after the ids before it.
    ids = list(prompt.encode()) + sampled
    with cv.no_grad():
        logits = model(ids[:-1], 0).data[len(prompt) - 1:]
    top5 = np.argsort(-logits, axis=1, kind="stable")[:, :5]
    assert all(i in row for i, row in zip(sampled, top5))


def test_custom_operation_gradients_agree_with_finite_differences(bin_dir):
    for program in ("custom_op", "custom_op_pkgconfig"):
        assert "all gradients agree with finite differences" in run(bin_dir / program).stdout


@pytest.mark.parametrize("args, message", [
    (["--steps", "x"], "train_gpt2: error: --steps must be a non-negative integer, got 'x'"),
    (["--optimizer", "sgd"], "train_gpt2: error: --optimizer must be adamw or muon"),
    (["--resume"], "train_gpt2: error: no checkpoint to resume: cannot read"),
])
def test_train_example_reports_a_users_mistake(bin_dir, corpus, tmp_path, args, message):
    done = run(bin_dir / "train_gpt2", corpus, tmp_path / "ck", *args, status=2)
    assert done.stderr.startswith(message)
