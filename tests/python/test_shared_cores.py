"""Training while other processes take the cores: the library then runs smaller thread teams, and every
float32 number stays the same as on an idle machine."""
import contextlib
import hashlib
import os
import subprocess
import sys
import time

import numpy as np

import _corvane as cv
from _corvane import nn


@contextlib.contextmanager
def cores_taken():
    """More busy processes than cores, for the duration of the block."""
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range((os.cpu_count() or 1) + 2)]
    try:
        time.sleep(0.2)  # let them start spinning
        yield
    finally:
        for p in busy:
            p.kill()
        for p in busy:
            p.wait()


def train(steps=12):
    """Losses (as exact hex) and a digest of the final weights of a GPT whose steps are large enough to
    run parallel loops and multithreaded products."""
    c = nn.GPT2Config()
    c.vocab, c.n_ctx, c.d, c.n_layers, c.n_heads = 256, 128, 128, 2, 4
    model = nn.GPT2(c, 7)
    opt = nn.AdamW(model.parameters(), lr=1e-3, weight_decay=0.01)
    rng = np.random.default_rng(3)
    losses = []
    for _ in range(steps):
        ids = rng.integers(0, 256, 4 * 128).tolist()
        opt.zero_grad()
        loss = cv.ops.cross_entropy(model(ids, 128), ids[1:] + ids[:1])
        cv.backward(loss, retain_graph=False)
        opt.step()
        losses.append(float(loss.data[0, 0]).hex())
    digest = hashlib.sha256(b"".join(np.ascontiguousarray(p.data).tobytes() for p in model.parameters()))
    return losses, digest.hexdigest()


def test_training_beside_busy_processes_gives_the_same_bits():
    """Idle, beside busy processes (the team shrinks on the way), and on one thread throughout."""
    quiet = train()
    with cores_taken():
        busy = train()
    one_thread = subprocess.run(
        [sys.executable, "-c", "import test_shared_cores as t; print(repr(t.train()))"],
        env=dict(os.environ, OMP_NUM_THREADS="1"), cwd=os.path.dirname(__file__), capture_output=True, text=True,
        check=True).stdout.splitlines()[-1]
    assert busy == quiet
    assert one_thread == repr(quiet)
