"""Data-parallel training over MPI: jobs of 2 and 3 ranks started with mpirun on this machine against one
process, plus the single-process behaviour of corvane.distributed in this interpreter. Every job runs under
a timeout, so a rank left waiting fails the test instead of hanging it."""
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import _corvane
from cli import meta
from corvane import distributed

TINY = ["--d", "16", "--layers", "1", "--heads", "2", "--seq-len", "16", "--batch-size", "4", "--warmup", "2",
        "--eval-batches", "1", "--eval-every", "2", "--sample-bytes", "0"]
TIMEOUT = 300

# Root may launch only with both switches; --oversubscribe lets 3 ranks share 2 cores; containers often
# forbid the cross-process memory copies shared-memory transfers would use.
MPI_ENV = {"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
           "OMPI_MCA_btl_vader_single_copy_mechanism": "none", "OMPI_MCA_rmaps_base_oversubscribe": "1"}
LAUNCHER_VARIABLES = [*distributed.SIZE_VARIABLES, "OMP_NUM_THREADS"]


def run(cmd, cwd=None):
    env = {k: v for k, v in os.environ.items() if k not in LAUNCHER_VARIABLES}
    return subprocess.run(list(map(str, cmd)), cwd=cwd, env={**env, **MPI_ENV}, capture_output=True, text=True,
                          timeout=TIMEOUT)


def mpirun(*contexts, cwd=None):
    """mpirun of one or more (n, argv[, working directory]) application contexts, joined by ':'."""
    cmd = [shutil.which("mpirun") or "mpirun", "--bind-to", "none"]
    for i, (n, argv, *wdir) in enumerate(contexts):
        cmd += [":"] * (i > 0) + ["-n", n] + (["-wdir", wdir[0]] if wdir else []) + [sys.executable, *argv]
    return run(cmd, cwd=cwd)


def train(*flags):
    return ["-m", "corvane.train", *TINY, *flags]


def test_ranks_reproduce_one_process_and_resume_on_any_count(tmp_path, corpus_file):
    """6 steps in one process against the same run split over 2 ranks (steps 1-2), 3 ranks (3-4, uneven
    shares 1, 1, 2 of the 4 sequences) and 1 rank (5-6), each resuming the previous one's checkpoint: the
    global-batch losses agree to float rounding. Rank 0 alone prints and writes: rank 1 runs in another
    working directory where the relative --out must stay absent."""
    one = run([sys.executable, *train("--data", corpus_file, "--steps", 6, "--out", tmp_path / "one")])
    assert one.returncode == 0, one.stderr

    (tmp_path / "r0").mkdir()
    (tmp_path / "r1").mkdir()
    argv = train("--data", corpus_file, "--steps", 6, "--stop-at", 2, "--out", "split")
    two = mpirun((1, argv, tmp_path / "r0"), (1, argv, tmp_path / "r1"))
    assert two.returncode == 0, two.stderr
    assert two.stdout.count("stopped at step 2 of 6") == 1 and two.stdout.count("; 2 ranks") == 1
    assert not (tmp_path / "r1" / "split").exists()
    split = tmp_path / "r0" / "split"
    assert [p.name for p in tmp_path.joinpath("r0").iterdir()] == ["split"]  # no temporary left over

    three = mpirun((3, ["-m", "corvane.train", "--resume", split, "--stop-at", 4, *TINY[-4:]]))
    assert three.returncode == 0, three.stderr
    single = run([sys.executable, "-m", "corvane.train", "--resume", split, *TINY[-4:]])
    assert single.returncode == 0, single.stderr

    a, b = meta(tmp_path / "one")["history"], meta(split)["history"]
    assert len(b["train"]) == 6
    np.testing.assert_allclose(b["train"], a["train"], rtol=2e-6)
    np.testing.assert_allclose([v for _, v in b["val"]], [v for _, v in a["val"]], rtol=2e-6)
    assert [s for s, _ in b["val"]] == [2, 4, 6]


def test_sigusr1_to_mpirun_stops_every_rank_at_one_step_with_a_checkpoint(tmp_path, corpus_file):
    """mpirun passes SIGUSR1 on to the ranks: they agree on the step to stop after, rank 0 writes the
    checkpoint, and it resumes in one process."""
    out = tmp_path / "run"
    env = {k: v for k, v in os.environ.items() if k not in LAUNCHER_VARIABLES}
    cmd = [shutil.which("mpirun") or "mpirun", "--bind-to", "none", "-n", "2", sys.executable,
           *train("--data", corpus_file, "--steps", 100000, "--eval-every", 100000, "--out", out)]
    proc = subprocess.Popen(list(map(str, cmd)), env={**env, **MPI_ENV}, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stdout:
            if line.startswith("corvane.train:"):
                break
        time.sleep(1.0)
        proc.send_signal(signal.SIGUSR1)
        stdout, stderr = proc.communicate(timeout=TIMEOUT)
    finally:
        proc.kill()
    assert proc.returncode == 130, stderr
    assert stderr.count("stopping after this step") == 1 and "interrupted at step" in stderr
    m = meta(out)
    assert len(m["history"]["train"]) == m["step"] == m["adamw_t"] > 0
    r = run([sys.executable, "-m", "corvane.train", "--resume", out, "--stop-at", m["step"] + 1])
    assert r.returncode == 0, r.stderr
    assert meta(out)["step"] == m["step"] + 1


PARAMETERS_SCRIPT = """
import hashlib, json
import numpy as np
import _corvane as cv
from corvane import distributed as dist
from corvane.errors import InputError

dist.init()
r = dist.rank()
config = cv.nn.GPT2Config()
config.vocab, config.n_ctx, config.d, config.n_layers, config.n_heads = 256, 8, 16, 1, 2
model = cv.nn.GPT2(config, 100 + r)       # different initial values on every rank ...
dist.broadcast_parameters(model)          # ... until rank 0's are copied
params = model.parameters()
opt = cv.nn.AdamW(params, lr=1e-2)
rng = np.random.default_rng(r)            # and different data on every rank
for step in range(4):
    ids = rng.integers(0, 256, 8 * (r + 1)).tolist()
    opt.zero_grad()
    cv.backward(cv.ops.cross_entropy(model(ids, 8), ids[1:] + ids[:1]))
    local = [p.grad for p in params]
    every = dist._comm.allgather(local)
    dist.all_reduce_gradients(params, weight=r + 1, bucket_bytes=2048)   # several buckets
    share = [np.float32(w / 3.0) for w in (1, 2)]
    for i, p in enumerate(params):
        expected = every[0][i] * share[0] + every[1][i] * share[1]
        assert np.array_equal(p.grad, expected), (step, i)
    cv.ops.clip_grad_norm(params, 1.0)
    opt.step()
dist.broadcast_parameters(params)   # a list is compared with rank 0's: equal now
try:
    dist.broadcast_parameters([params[0], cv.tensor(np.full((2, 2), r, np.float32), True)])
    refused = None
except InputError as e:
    refused = str(e)
from threadpoolctl import threadpool_info
mine = [hashlib.sha256(dist.parameter_bytes(model)).hexdigest(),
        [i["num_threads"] for i in threadpool_info() if i["internal_api"] == "openmp"], refused]
every = dist._comm.gather(mine)   # one line from rank 0: the ranks' output may interleave
if r == 0:
    print("ranks", json.dumps(every), flush=True)
"""


def test_parameters_stay_identical_on_every_rank(tmp_path):
    """Ranks start from different weights and see different batches; after broadcast_parameters and four
    steps of all_reduce_gradients (weighted 1 : 2, in 2 KiB buckets, checked against the mean computed
    here) the parameters agree bit for bit, and a list of them is found equal to rank 0's while a
    Variable that differs is named. Unbound and without OMP_NUM_THREADS, the two ranks split the
    machine's cores between their OpenMP teams."""
    script = tmp_path / "params.py"
    script.write_text(PARAMETERS_SCRIPT)
    r = mpirun((2, [script]))
    assert r.returncode == 0, r.stderr
    (digest0, team0, refused0), (digest1, team1, refused1) = json.loads(r.stdout.split("ranks ")[1])
    assert digest0 == digest1
    assert refused0 is None
    assert refused1.startswith("parameter 1 on rank 1 differs from rank 0's")
    assert team0 == team1 == [max(1, len(distributed.allowed_cores()) // 2)]


FAILING_SCRIPT = """
from corvane import distributed as dist
dist.init()
if dist.rank() == 1:
    raise RuntimeError("rank one cannot go on")
dist.barrier()   # rank 0 would wait here for ever
print("rank 0 passed the barrier")
"""


def test_failing_rank_ends_every_rank(tmp_path, corpus_file):
    script = tmp_path / "fail.py"
    script.write_text(FAILING_SCRIPT)
    r = mpirun((2, [script]))
    assert r.returncode != 0
    assert "RuntimeError: rank one cannot go on" in r.stderr
    assert "rank 1 of 2 failed; ending every rank" in r.stderr
    assert "passed the barrier" not in r.stdout

    # A bad input on one rank only: the other is already waiting for it to agree on the model.
    good = train("--data", corpus_file, "--steps", 2, "--out", tmp_path / "run")
    bad = train("--data", tmp_path / "missing.txt", "--steps", 2, "--out", tmp_path / "run")
    r = mpirun((1, good), (1, bad))
    assert r.returncode == 2
    assert f"corvane.train: error: rank 1: corpus {tmp_path / 'missing.txt'} does not exist" in r.stderr
    assert not (tmp_path / "run").exists()


@pytest.mark.parametrize("other, message", [
    (["--d", "32"], "rank 1 has another model configuration, training settings, corpus or initial parameters "
                    "than rank 0"),
    (["--lr", "0.01"], "rank 1 has another model configuration"),
])
def test_ranks_with_other_settings_are_refused(tmp_path, corpus_file, other, message):
    base = train("--data", corpus_file, "--steps", 2, "--out", tmp_path / "run")
    r = mpirun((1, base), (1, base + other))
    assert r.returncode == 2
    assert message in r.stderr
    assert not (tmp_path / "run").exists()


FLAGS_DIFFER = "rank 1 has another variant, tokenizer, --resume, --stop-at or other run flags than rank 0"


@pytest.mark.parametrize("other", [
    ["--attention", "window"], ["--attention", "window", "--window", "8"], ["--optimizer", "muon"],
    ["--muon-lr", "0.05"], ["--tokenizer", "bpe"], ["--stop-at", "1"], ["--depth-attention"],
    ["--eval-every", "7"],
])
def test_ranks_with_other_run_flags_are_refused_at_start(tmp_path, corpus_file, other):
    # Each used to train differing models silently, ignore rank 1's flag, or (--stop-at) hang both ranks.
    base = train("--data", corpus_file, "--steps", 2, "--out", tmp_path / "run")
    r = mpirun((1, base), (1, base + other))
    assert r.returncode == 2, r.stderr
    assert r.stderr.count(FLAGS_DIFFER) == 1, r.stderr
    assert not (tmp_path / "run").exists()


def test_resume_on_one_rank_only_is_refused(tmp_path, corpus_file):
    run_dir = tmp_path / "run"
    first = run([sys.executable, *train("--data", corpus_file, "--steps", 4, "--stop-at", 2, "--out", run_dir)])
    assert first.returncode == 0, first.stderr
    before = meta(run_dir)
    resumed = ["-m", "corvane.train", "--resume", run_dir]
    r = mpirun((1, resumed), (1, train("--data", corpus_file, "--steps", 4, "--out", run_dir)))
    assert r.returncode == 2 and FLAGS_DIFFER in r.stderr and "TypeError" not in r.stderr, r.stderr
    assert meta(run_dir) == before


def test_batch_smaller_than_the_job_is_refused(tmp_path, corpus_file):
    r = mpirun((3, train("--data", corpus_file, "--batch-size", 2, "--out", tmp_path / "run")))
    assert r.returncode == 2
    assert "--batch-size 2 is smaller than the 3 ranks" in r.stderr


# ---- one process: no launcher, no MPI ----

@pytest.fixture
def no_launcher(monkeypatch):
    for name in LAUNCHER_VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.mark.parametrize("env, size", [({}, 1), ({"OMPI_COMM_WORLD_SIZE": "4"}, 4), ({"PMI_SIZE": "3"}, 3),
                                       ({"MV2_COMM_WORLD_SIZE": "2"}, 2), ({"PMI_SIZE": "x"}, 1)])
def test_job_size_comes_from_the_launcher(no_launcher, monkeypatch, env, size):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert distributed.launched_size() == size


def test_single_process_is_a_no_op_without_mpi4py(no_launcher):
    code = textwrap.dedent("""
        import sys
        import numpy as np
        import _corvane as cv
        from corvane import distributed as d
        d.init()
        p = cv.tensor(np.arange(6, dtype=np.float32).reshape(2, 3), True)
        cv.backward(cv.ops.mean(cv.ops.mul(p, p)))
        g = p.grad
        d.all_reduce_gradients([p], weight=5.0)
        d.broadcast_parameters([p])
        d.barrier()
        assert np.array_equal(p.grad, g)
        assert (d.rank(), d.world_size(), d.shard(7), d.all_reduce_mean(2.5, 3), d.any_rank(False)) == \\
            (0, 1, (0, 7), 2.5, False)
        assert "mpi4py" not in sys.modules
        print("ok")
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0 and r.stdout.splitlines()[-1] == "ok", r.stderr


def test_set_grad_copies_the_gradient_bit_for_bit():
    rng = np.random.default_rng(3)
    p = _corvane.tensor(rng.standard_normal((7, 5)).astype(np.float32), True)
    g = (rng.standard_normal((7, 5)) * 10.0 ** rng.integers(-30, 30, (7, 5))).astype(np.float32)
    _corvane.backward(_corvane.ops.mean(p))
    _corvane.zero_grad([p])
    p.set_grad(g)
    assert np.array_equal(p.grad, g)
    fresh = _corvane.tensor(np.zeros((2, 3), np.float32), True)
    fresh.set_grad(np.arange(6, dtype=np.float64).reshape(2, 3))
    assert np.array_equal(fresh.grad, np.arange(6).reshape(2, 3))
    with pytest.raises(RuntimeError, match="^set_grad: gradient shape must match the value's$"):
        fresh.set_grad(np.zeros((3, 2), np.float32))
    assert np.array_equal(fresh.grad, np.arange(6).reshape(2, 3))


@pytest.mark.parametrize("omp, mine, others, threads", [
    ("3", range(8), [range(8)], 3),                    # an explicit OMP_NUM_THREADS wins
    (None, range(8), [range(8)], 4),                   # unbound: the cores divided among the ranks
    (None, range(8), [range(8)] * 2, 2),
    (None, range(4), [range(4)] * 15, 1),              # never less than one
    (None, range(2), [range(2, 4), range(4, 6)], 2),   # bound to cores of its own: all of them
    (None, range(4), [range(2, 6)], 2),                # cores shared with one other rank
])
def test_thread_team_per_rank(monkeypatch, omp, mine, others, threads):
    if omp is None:
        monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("OMP_NUM_THREADS", omp)
    mine = set(mine)
    assert distributed.local_threads(mine, [mine, *map(set, others)]) == threads


def test_shards_cover_the_batch_in_order(monkeypatch):
    for size in (1, 2, 3, 4, 7):
        parts = []
        for r in range(size):
            monkeypatch.setattr(distributed, "rank", lambda r=r: r)
            monkeypatch.setattr(distributed, "world_size", lambda size=size: size)
            parts.append(distributed.shard(10))
        assert [p[0] for p in parts] == [0] + [p[1] for p in parts[:-1]] and parts[-1][1] == 10
        assert max(b - a for a, b in parts) - min(b - a for a, b in parts) <= 1
