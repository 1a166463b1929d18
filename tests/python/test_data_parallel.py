"""Gradients averaged while backward runs (corvane.overlap), optimizer state sharded over the ranks
(corvane.sharded), jobs over two hosts made of network namespaces, and jobs that lose a rank: every
multi-rank result is checked against one process."""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import _corvane as cv
from cli import meta
from corvane import overlap, sharded
from test_distributed import LAUNCHER_VARIABLES, MPI_ENV, TIMEOUT, TINY, mpirun, run, train

ROOT = Path(__file__).resolve().parents[2]

# A training loop over the Python API. argv: overlap (0/1), shard (0/1), optimizer (adamw/muon),
# model: gpt, gpt-checkpointed, shared (a weight used inside a checkpointed block and after it), or
# switching (the same, but inside the block only at odd steps: after the buckets were planned); and
# messages (0/1): 1 sums gradients and hands updated values over by MPI messages, as across hosts,
# instead of through shared memory.
LOOP_SCRIPT = """
import hashlib, json, sys
import numpy as np
import _corvane as cv
from corvane import distributed as dist, variants
from corvane.overlap import GradientReducer
from corvane.sharded import ShardedOptimizer, sharded_optimizer

use_overlap, shard, optimizer, kind = sys.argv[1] == "1", sys.argv[2] == "1", sys.argv[3], sys.argv[4]
messages = sys.argv[5:6] == ["1"]
dist.init()
# Buckets of 1 KiB: many of them, several per owner; with "shared", one parameter each, W's sent first.
B, T, BUCKET = 6, 8, 16 if kind in ("shared", "switching") else 1024
rng = np.random.default_rng(0)
if kind in ("shared", "switching"):
    W, V, U = (cv.tensor(rng.standard_normal(s).astype(np.float32), True) for s in ((4, 4), (4, 3), (1, 4)))
    params = [U, V, W]
    def loss_of(rows, step):
        x = cv.tensor(np.asarray(rows, np.float32)[:, :8].reshape(-1, 4) / 8.0)
        inner = W if kind == "shared" or step % 2 else cv.tensor(W.data)
        h = cv.ops.checkpoint(lambda v: cv.ops.gelu(cv.ops.add_bias(cv.ops.matmul(v, inner), U)), x)
        return cv.ops.mean(cv.ops.mul(cv.ops.matmul(cv.ops.matmul(h, W), V), cv.ops.matmul(cv.ops.matmul(h, W), V)))
    build = lambda keep: cv.nn.AdamW([p for p in params if keep(p)], lr=1e-2)
    opt = ShardedOptimizer(params, [(("m", "v"), params)], build, BUCKET, False if messages else None) if shard else build(lambda p: True)
else:
    c = cv.nn.GPT2Config(); c.vocab, c.n_ctx, c.d, c.n_layers, c.n_heads = 64, T, 16, 2, 2
    variant = {**variants.DEFAULTS, "optimizer": optimizer, "checkpoint_blocks": kind == "gpt-checkpointed"}
    model = variants.build_model(c, 0, variant)
    params = model.parameters()
    opt = (sharded_optimizer(model, variant, 1e-2, 0.01, BUCKET, False if messages else None) if shard
           else variants.build_optimizer(model, variant, 1e-2, 0.01))
    def loss_of(rows, step):
        ids = np.asarray(rows).reshape(-1, T + 1)
        return cv.ops.cross_entropy(model(ids[:, :-1].ravel().tolist(), T), ids[:, 1:].ravel().tolist())
reducer = GradientReducer(params, owners=opt.owners if shard else None, overlap=use_overlap, bucket_bytes=BUCKET,
                          shared_memory=False if messages else None)
first, last = dist.shard(B)
losses, norms, late = [], [], set()
for step in range(4):
    batch = rng.integers(0, 64, (B, T + 1))
    opt.zero_grad()
    reducer.begin(last - first, B)
    loss = loss_of(batch[first:last], step)
    cv.backward(loss, retain_graph=False)
    reducer.finish()
    late |= getattr(reducer, "_late", set()) if step else set()
    norms.append(opt.clip_grad_norm(0.05) if shard else cv.ops.clip_grad_norm(params, 0.05))
    losses.append(dist.all_reduce_mean(float(loss.data[0, 0]), last - first))
    opt.step()
state = opt.state_dict("adamw")
mine = hashlib.sha256(b"".join(p.data.tobytes() for p in params)).hexdigest()
every = dist.communicator().gather(mine) if dist.communicator() else [mine]
if dist.is_root():
    print("result", json.dumps({"shared": [reducer.shared_memory, getattr(opt, "_shared", None) is not None],
                                "losses": losses, "deferred": sorted(reducer._deferred), "late": sorted(late), "norms": norms, "ranks_agree": len(set(every)) == 1,
                                "state": {k: float(np.abs(v).sum()) for k, v in state.items()},
                                "values": [p.data.ravel().tolist() for p in params]}))
"""


def loop(tmp_path, ranks, *argv):
    script = tmp_path / "loop.py"
    script.write_text(LOOP_SCRIPT)
    r = mpirun((ranks, [script, *argv])) if ranks > 1 else run([sys.executable, script, *argv])
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.split("result ")[1])


@pytest.mark.parametrize("use_overlap, shard, optimizer, kind, ranks, messages", [
    (0, 0, "adamw", "gpt", 2, 0),
    (1, 0, "adamw", "gpt-checkpointed", 2, 0),
    (0, 1, "muon", "gpt", 2, 0),
    (1, 1, "muon", "gpt-checkpointed", 3, 0),
    (1, 1, "adamw", "gpt", 2, 0),
    (1, 0, "adamw", "shared", 2, 0),
    (1, 1, "adamw", "shared", 3, 0),
    (1, 0, "adamw", "switching", 2, 0),
    (1, 1, "adamw", "switching", 3, 0),
    (1, 0, "adamw", "gpt-checkpointed", 2, 1),
    (0, 1, "muon", "gpt", 2, 1),
    (1, 1, "adamw", "shared", 3, 1),
    (1, 0, "adamw", "switching", 2, 1),
    (1, 1, "adamw", "switching", 3, 1),
])
def test_ranks_give_one_process_numbers(tmp_path, use_overlap, shard, optimizer, kind, ranks, messages):
    """Four steps over 2 or 3 ranks (shares of 2 or 3 of 6 sequences) with overlap on or off, the
    optimizer sharded or not (Muon's matrices and AdamW's rest), blocks checkpointed or not, buckets
    summed through shared memory (the default on one machine) or by MPI messages: the losses, the
    clipped global norms, the parameters and the full optimizer state equal one process's, and the
    parameters are the same bits on every rank. "shared" uses a weight inside a checkpointed block and
    after it, so its gradient grows after it was first announced; "switching" starts doing so only
    after the first step, when the buckets follow the observed order (and may have been written back)."""
    one = loop(tmp_path, 1, 0, 0, optimizer, kind)
    many = loop(tmp_path, ranks, use_overlap, shard, optimizer, kind, messages)
    assert many["ranks_agree"]
    assert many["shared"] == [not messages, bool(shard and not messages)]
    assert many["deferred"] == ([2] if kind == "shared" and use_overlap else [])
    assert many["late"] == ([2] if kind == "switching" else [])
    np.testing.assert_allclose(many["losses"], one["losses"], rtol=2e-6)
    np.testing.assert_allclose(many["norms"], one["norms"], rtol=2e-6)
    assert min(one["norms"]) > 0.05  # clipping was active at every step
    for a, b in zip(many["values"], one["values"]):
        np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-6)
    assert many["state"].keys() == one["state"].keys()
    np.testing.assert_allclose([many["state"][k] for k in one["state"]], list(one["state"].values()), rtol=1e-4)


def test_sharded_run_resumes_on_one_and_on_three_ranks(tmp_path, corpus_file):
    """6 steps of Muon + AdamW in one process against 2 ranks with the sharded optimizer (steps 1-2),
    3 sharded ranks (3-4) and 1 process (5-6), each resuming the previous checkpoint: the losses agree,
    and the checkpoint's optimizer state has the unsharded keys and shapes."""
    one = run([sys.executable, *train("--data", corpus_file, "--steps", 6, "--out", tmp_path / "one")])
    assert one.returncode == 0, one.stderr
    out = tmp_path / "split"
    two = mpirun((2, train("--data", corpus_file, "--steps", 6, "--stop-at", 2, "--out", out, "--shard-optimizer")))
    assert two.returncode == 0, two.stderr
    assert two.stdout.count("; 2 ranks, sharded optimizer") == 1
    full = cv.load_safetensors(str(tmp_path / "one" / "optimizer.safetensors"))
    split = cv.load_safetensors(str(out / "optimizer.safetensors"))
    assert {k: v.shape for k, v in split.items()} == {k: v.shape for k, v in full.items()}
    three = mpirun((3, ["-m", "corvane.train", "--resume", out, "--stop-at", 4, "--shard-optimizer", *TINY[-4:]]))
    assert three.returncode == 0, three.stderr
    single = run([sys.executable, "-m", "corvane.train", "--resume", out, *TINY[-4:]])
    assert single.returncode == 0, single.stderr
    a, b = meta(tmp_path / "one")["history"], meta(out)["history"]
    np.testing.assert_allclose(b["train"], a["train"], rtol=2e-6)
    np.testing.assert_allclose([v for _, v in b["val"]], [v for _, v in a["val"]], rtol=2e-6)
    assert meta(out)["adamw_t"] == 6


def test_sharded_resume_of_a_checkpoint_that_does_not_fit_is_refused_once(tmp_path, corpus_file):
    out = tmp_path / "run"
    r = run([sys.executable, *train("--data", corpus_file, "--steps", 4, "--stop-at", 2, "--out", out)])
    assert r.returncode == 0, r.stderr
    state = cv.load_safetensors(str(out / "optimizer.safetensors"))
    del state["muon.buf.1"]
    cv.save_safetensors(str(out / "optimizer.safetensors"), state)
    r = mpirun((2, ["-m", "corvane.train", "--resume", out, "--shard-optimizer", *TINY[-4:]]))
    assert r.returncode == 2
    assert r.stderr.count("corvane.train: error: checkpoint") == 1
    assert "the optimizer state lacks adamw.buf.1" in r.stderr  # the key as the optimizer names it


def rank_pids(launcher_pid):
    """pid of every rank the launcher started, by OMPI_COMM_WORLD_RANK."""
    pids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
        except (OSError, ValueError, IndexError):
            continue
        if ppid == launcher_pid and b"OMPI_COMM_WORLD_RANK" in env:
            pids[int(env[b"OMPI_COMM_WORLD_RANK"])] = int(entry)
    return pids


def test_a_killed_rank_ends_the_job_and_the_last_checkpoint_resumes(tmp_path, corpus_file):
    """SIGKILL to rank 1 in the middle of a sharded run: the job ends within 30 s with a message naming
    rank 1, and the last checkpoint resumes on 3 ranks."""
    out = tmp_path / "run"
    env = {k: v for k, v in os.environ.items() if k not in LAUNCHER_VARIABLES}
    cmd = ["mpirun", "--bind-to", "none", "-n", "2", sys.executable,
           *train("--data", corpus_file, "--steps", 100000, "--eval-every", 100000, "--ckpt-every", 3,
                  "--out", out, "--shard-optimizer")]
    proc = subprocess.Popen(list(map(str, cmd)), env={**env, **MPI_ENV}, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + TIMEOUT
        while not (out / "checkpoint.json").exists() and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.2)
        assert (out / "checkpoint.json").exists(), proc.stderr.read() if proc.poll() is not None else "no checkpoint"
        os.kill(rank_pids(proc.pid)[1], signal.SIGKILL)
        killed = time.monotonic()
        _, stderr = proc.communicate(timeout=60)
        assert time.monotonic() - killed < 30
    finally:
        proc.kill()
    assert proc.returncode != 0
    assert "process rank 1 with PID" in stderr and "signal 9" in stderr, stderr
    step = meta(out)["step"]
    assert step > 0 and step % 3 == 0
    r = mpirun((3, ["-m", "corvane.train", "--resume", out, "--stop-at", step + 1, *TINY[-4:]]))
    assert r.returncode == 0, r.stderr
    assert meta(out)["step"] == step + 1


def two_hosts(*mpirun_args, unreachable=False):
    env = {k: v for k, v in os.environ.items() if k not in LAUNCHER_VARIABLES}
    cmd = ["bash", str(ROOT / "scripts" / "two_hosts.sh"), *(["--unreachable"] if unreachable else []), "--",
           *map(str, mpirun_args)]
    r = subprocess.run(cmd, env={**env, **MPI_ENV}, capture_output=True, text=True, timeout=TIMEOUT)
    if r.returncode == 77:
        pytest.skip(r.stderr.strip())
    return r


def test_training_over_two_hosts_gives_one_process_losses(tmp_path, corpus_file):
    """One rank on each of two hosts (network namespaces joined by a veth pair, TCP only), sharded
    optimizer: the losses equal one process's, and rank 0 alone writes the checkpoint."""
    one = run([sys.executable, *train("--data", corpus_file, "--steps", 4, "--out", tmp_path / "one")])
    assert one.returncode == 0, one.stderr
    (tmp_path / "r0").mkdir()
    (tmp_path / "r1").mkdir()
    argv = [sys.executable, *train("--data", corpus_file, "--steps", 4, "--out", "split", "--shard-optimizer")]
    r = two_hosts("-n", 1, "-host", "cvhost0", "-wdir", tmp_path / "r0", *argv, ":",
                  "-n", 1, "-host", "cvhost1", "-wdir", tmp_path / "r1", *argv)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("corvane.train: done, 4 steps") == 1
    assert [p.name for p in (tmp_path / "r0").iterdir()] == ["split"] and not list((tmp_path / "r1").iterdir())
    a, b = meta(tmp_path / "one")["history"], meta(tmp_path / "r0" / "split")["history"]
    np.testing.assert_allclose(b["train"], a["train"], rtol=2e-6)


HOSTS_SCRIPT = """
import json, socket
import numpy as np
import _corvane as cv
from corvane import distributed as dist
from corvane.overlap import GradientReducer
from corvane.sharded import ShardedOptimizer

def tx_bytes():
    with open("/sys/class/net/cv0/statistics/tx_bytes") as f:
        return int(f.read())

dist.init()
before = tx_bytes()
dist.all_reduce_mean([1.0] * 250000)   # 2 MB each way
sent = tx_bytes() - before
p = cv.tensor(np.full((500, 500), dist.rank() + 1.0, np.float32), True)
reducer = GradientReducer([p])
before = tx_bytes()
reducer.begin()
cv.backward(cv.ops.mean(cv.ops.mul(p, p)))   # gradient 2 p / 250000: 1 MB each way
reducer.finish()
averaged = tx_bytes() - before
refused = []
for make in (lambda: GradientReducer([p], shared_memory=True),
             lambda: ShardedOptimizer([p], [(("m", "v"), [p])], lambda keep: cv.nn.AdamW([p]), shared_memory=True)):
    try:
        make()
        refused.append("")
    except Exception as e:
        refused.append(f"{type(e).__name__}: {e}")
every = dist.communicator().gather([socket.gethostname(), sent, averaged, reducer.shared_memory,
                                    float(p.grad[0, 0] * 125000), refused])
if dist.is_root():
    print("hosts", json.dumps(every))
"""


def test_two_hosts_are_separate_and_talk_over_the_link(tmp_path):
    """The ranks run under the hosts' own names and their data crosses the veth link: the gradients a
    GradientReducer averages too (by MPI messages, the hosts sharing no memory; shared memory asked for
    is refused, there and by the sharded optimizer); a third host that
    cannot be reached fails the start within 60 s, naming the host."""
    script = tmp_path / "hosts.py"
    script.write_text(HOSTS_SCRIPT)
    r = two_hosts("-n", 2, sys.executable, script)
    assert r.returncode == 0, r.stderr
    (h0, sent0, averaged0, shared0, mean0, refused), (h1, sent1, averaged1, shared1, mean1, _) = \
        json.loads(r.stdout.split("hosts ")[1])
    assert (h0, h1) == ("cvhost0", "cvhost1")
    assert sent0 > 1_000_000 and sent1 > 1_000_000
    assert averaged0 > 500_000 and averaged1 > 500_000
    assert not shared0 and not shared1
    assert mean0 == mean1 == 1.5  # the mean of the ranks' values 1 and 2
    assert refused == ["InputError: GradientReducer: summing through shared memory needs every rank on one machine",
                       "InputError: ShardedOptimizer: handing values over through shared memory needs every rank "
                       "on one machine"]

    start = time.monotonic()
    r = two_hosts("-n", 3, sys.executable, script, unreachable=True)
    assert time.monotonic() - start < 60
    assert r.returncode != 0
    assert "connect to host cvhost2 (10.231.0.3) port 22: No route to host" in r.stderr
    assert "ORTE was unable to reliably start one or more daemons" in r.stderr


# ---- one process: the hooks and the pieces, no MPI ----

def test_grad_ready_hook_sees_final_gradients_and_can_be_removed():
    config = cv.nn.GPT2Config()
    config.vocab, config.n_ctx, config.d, config.n_layers, config.n_heads = 32, 8, 16, 2, 2
    for checkpoint_blocks in (False, True):
        model = cv.nn.GPT2(config, 1)
        model.checkpoint_blocks = checkpoint_blocks
        params = model.parameters()
        seen = {}
        for i, p in enumerate(params):
            p.set_grad_ready_hook(lambda i=i, p=p: seen.setdefault(i, []).append(p.grad))
        ids = list(range(16))
        cv.backward(cv.ops.cross_entropy(model(ids, 8), ids[1:] + ids[:1]), retain_graph=False)
        assert sorted(seen) == list(range(len(params))) and all(len(v) == 1 for v in seen.values())
        for i, p in enumerate(params):
            np.testing.assert_array_equal(seen[i][0], p.grad)
        # announced from the last block down to the embeddings, the tied wte last
        order = list(seen)
        assert order[-1] == 0 and order.index(len(params) - 1) < order.index(2)
        for p in params:
            p.set_grad_ready_hook(None)
        seen.clear()
        cv.backward(cv.ops.cross_entropy(model(ids, 8), ids[1:] + ids[:1]))
        assert seen == {}


def test_an_exception_in_a_hook_stops_backward():
    p = cv.tensor(np.ones((2, 2), np.float32), True)

    def fail():
        raise ValueError("hook failed")
    p.set_grad_ready_hook(fail)
    with pytest.raises(ValueError, match="hook failed"):
        cv.backward(cv.ops.mean(cv.ops.mul(p, p)))


def test_set_data_replaces_the_value():
    p = cv.tensor(np.zeros((2, 3), np.float32), True)
    p.set_data(np.arange(6, dtype=np.float64).reshape(2, 3))
    np.testing.assert_array_equal(p.data, np.arange(6).reshape(2, 3))
    with pytest.raises(RuntimeError, match="^set_data: value shape must match the current value's$"):
        p.set_data(np.zeros((3, 2), np.float32))


@pytest.mark.parametrize("sizes, ranks, owners", [
    ([10, 10, 10, 10], 2, [0, 0, 1, 1]),
    ([100, 1, 1, 1], 2, [0, 1, 1, 1]),
    ([1, 1, 100], 2, [0, 0, 1]),
    ([5, 5, 5], 3, [0, 1, 2]),
    ([5, 5], 3, [0, 2]),          # more ranks than parameters: some own nothing
    ([7], 1, [0]),
])
def test_owners_are_runs_of_whole_parameters_of_about_equal_size(sizes, ranks, owners):
    params = [cv.tensor(np.zeros((1, s), np.float32)) for s in sizes]
    assert sharded.owners_by_size(params, ranks) == owners


def test_one_process_reducer_and_sharded_optimizer_are_the_plain_ones(monkeypatch):
    """Without a launcher the reducer sets no hook and changes nothing, and the sharded optimizer is
    the unsharded one: the same parameters after the same steps, the same state dict."""
    for name in LAUNCHER_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    config = cv.nn.GPT2Config()
    config.vocab, config.n_ctx, config.d, config.n_layers, config.n_heads = 32, 8, 16, 1, 2
    from corvane import variants
    variant = {**variants.DEFAULTS, "optimizer": "muon"}
    a, b = variants.build_model(config, 2, variant), variants.build_model(config, 2, variant)
    plain = variants.build_optimizer(a, variant, 1e-2, 0.01)
    shard = sharded.sharded_optimizer(b, variant, 1e-2, 0.01)
    reducer = overlap.GradientReducer(b.parameters())
    ids = list(range(16))
    for _ in range(2):
        plain.zero_grad()
        shard.zero_grad()
        cv.backward(cv.ops.cross_entropy(a(ids, 8), ids[1:] + ids[:1]))
        reducer.begin(1.0)
        cv.backward(cv.ops.cross_entropy(b(ids, 8), ids[1:] + ids[:1]))
        reducer.finish()
        assert cv.ops.clip_grad_norm(a.parameters(), 0.1) == shard.clip_grad_norm(0.1)
        plain.step()
        shard.step()
    for x, y in zip(a.parameters(), b.parameters()):
        np.testing.assert_array_equal(x.data, y.data)
    s1, s2 = plain.state_dict("adamw"), shard.state_dict("adamw")
    assert s1.keys() == s2.keys() and all(np.array_equal(s1[k], s2[k]) for k in s1)
    assert shard.owners == [0] * len(b.parameters()) and "mpi4py" not in sys.modules


def test_scaled_grad_into_writes_the_scaled_gradient_in_one_pass():
    rng = np.random.default_rng(4)
    p = cv.tensor(rng.standard_normal((3, 5)).astype(np.float32), True)
    out = np.full(20, 7.0, np.float32)
    p.scaled_grad_into(out[2:17], 0.25)   # no gradient yet: zeros
    assert np.array_equal(out[2:17], np.zeros(15)) and out[1] == out[17] == 7.0
    cv.backward(cv.ops.mean(cv.ops.mul(p, p)))
    p.scaled_grad_into(out[:15], np.float32(1 / 3))
    assert np.array_equal(out[:15], (p.grad * np.float32(1 / 3)).ravel())
    with pytest.raises(RuntimeError, match="^scaled_grad_into: out must be a writable float32 array of the value's size$"):
        p.scaled_grad_into(out[:14], 1.0)
    frozen = np.zeros(15, np.float32)
    frozen.flags.writeable = False
    with pytest.raises(RuntimeError, match="writable float32 array"):
        p.scaled_grad_into(frozen, 1.0)
    with pytest.raises(TypeError):
        p.scaled_grad_into(np.zeros(15, np.float64), 1.0)  # a converted copy would take the values


def test_gradient_runs_are_packed_summed_and_written_back_in_place():
    """grad_part_into and sum_into_grad, the pieces of averaging through shared memory, against NumPy on
    the flattened gradient: only the run [start, start + n) is read or replaced, the parts are added in
    order with None standing for the scaled gradient itself, and a node without a gradient reads as
    zeros and gets a zero gradient around the run."""
    rng = np.random.default_rng(5)
    p = cv.tensor(rng.standard_normal((3, 5)).astype(np.float32), True)
    out = np.full(9, 7.0, np.float32)
    p.grad_part_into(10, out[2:7], 0.5)  # no gradient yet
    assert out.tolist() == [7.0, 7.0, 0.0, 0.0, 0.0, 0.0, 0.0, 7.0, 7.0]
    cv.backward(cv.ops.mean(cv.ops.mul(p, p)))
    g = p.grad.ravel()
    p.grad_part_into(10, out[2:7], np.float32(1 / 3))
    assert np.array_equal(out[2:7], g[10:15] * np.float32(1 / 3)) and out[1] == out[7] == 7.0

    a, b = (rng.standard_normal(6).astype(np.float32) for _ in range(2))
    total = np.zeros(6, np.float32)
    p.sum_into_grad(4, [a, None, b], 0.25, total)
    expected = g.copy()
    expected[4:10] = (a + g[4:10] * np.float32(0.25)) + b
    assert np.array_equal(p.grad.ravel(), expected) and np.array_equal(total, expected[4:10])
    p.sum_into_grad(9, [a])  # one part: a copy
    expected[9:15] = a
    assert np.array_equal(p.grad.ravel(), expected)
    fresh = cv.tensor(np.ones((2, 4), np.float32), True)
    fresh.sum_into_grad(2, [b[:3]])
    assert fresh.grad.ravel().tolist() == [0, 0, *b[:3].tolist(), 0, 0, 0]


@pytest.mark.parametrize("start, n", [(0, 91), (3, 77), (5, 8), (1, 17)])
def test_long_gradient_runs_give_numpy_bits(start, n):
    """Runs long enough for the vector loop, at every alignment and with a tail, give NumPy's float32 bits:
    packing, summing three parts in order (one of them the scaled gradient itself) and copying."""
    rng = np.random.default_rng(start + n)
    p = cv.tensor(rng.standard_normal((7, 13)).astype(np.float32), True)
    cv.backward(cv.ops.mean(cv.ops.mul(p, p)))
    g = p.grad.ravel()
    scale = np.float32(1 / 3)
    out = np.zeros(n + 1, np.float32)
    p.grad_part_into(start, out[1:], scale)
    assert np.array_equal(out[1:], g[start:start + n] * scale) and out[0] == 0
    a, b = (rng.standard_normal(n).astype(np.float32) for _ in range(2))
    total = np.zeros(n + 1, np.float32)
    p.sum_into_grad(start, [a, None, b[::-1].copy()], scale, total[1:])
    expected = g.copy()
    expected[start:start + n] = (a + g[start:start + n] * scale) + b[::-1]
    assert np.array_equal(p.grad.ravel(), expected) and np.array_equal(total[1:], expected[start:start + n])
    p.sum_into_grad(start, [b])
    expected[start:start + n] = b
    assert np.array_equal(p.grad.ravel(), expected)


PART_ERROR = "grad_part_into: out must be a writable, contiguous float32 array that fits in the value from start"
SUM_ERROR = ("sum_into_grad: parts must be float32 arrays of one length (None: this gradient) that fit in the value "
             "from start, and out a writable, contiguous float32 array of that length")


@pytest.mark.parametrize("call, message", [
    (lambda p: p.grad_part_into(11, np.zeros(5, np.float32), 1.0), PART_ERROR),      # past the end
    (lambda p: p.grad_part_into(-1, np.zeros(2, np.float32), 1.0), PART_ERROR),
    (lambda p: p.grad_part_into(0, np.zeros(4, np.float64), 1.0), PART_ERROR),       # a converted copy would take the values
    (lambda p: p.grad_part_into(0, np.zeros(8, np.float32)[::2], 1.0), PART_ERROR),  # not contiguous
    (lambda p: p.grad_part_into(0, np.zeros(4, np.float32)[::-1], 1.0), PART_ERROR),
    (lambda p: p.sum_into_grad(0, [np.zeros(3, np.float32), np.zeros(4, np.float32)]), SUM_ERROR),
    (lambda p: p.sum_into_grad(0, [None]), SUM_ERROR),                                # no length
    (lambda p: p.sum_into_grad(14, [np.zeros(2, np.float32)]), SUM_ERROR),
    (lambda p: p.sum_into_grad(0, [np.zeros(3, np.float32)], 1.0, np.zeros(4, np.float32)), SUM_ERROR),
    (lambda p: p.sum_into_grad(0, [np.zeros(3, np.float32)], 1.0, np.zeros(3, np.float64)), SUM_ERROR),
])
def test_gradient_runs_that_do_not_fit_are_refused(call, message):
    p = cv.tensor(np.ones((3, 5), np.float32), True)
    cv.backward(cv.ops.mean(p))
    before = p.grad.copy()
    with pytest.raises(RuntimeError) as e:
        call(p)
    assert str(e.value) == message
    assert np.array_equal(p.grad, before)
    frozen = np.zeros(4, np.float32)
    frozen.flags.writeable = False
    with pytest.raises(RuntimeError, match="^" + PART_ERROR + "$"):
        p.grad_part_into(0, frozen, 1.0)
