"""GPT2 against an independent float64 PyTorch model built from its state_dict, its keys, errors and training."""
import re

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import _corvane as cv
from _corvane import nn

EPS = float(np.float32(1e-5))
# Keys of block i after "h.i.", with their shapes as (rows, cols) multiples of d; 0 rows stands for 1.
BLOCK_KEYS = [("ln_1.weight", (0, 1)), ("ln_1.bias", (0, 1)), ("attn.c_attn.weight", (1, 3)),
              ("attn.c_attn.bias", (0, 3)), ("attn.c_proj.weight", (1, 1)), ("attn.c_proj.bias", (0, 1)),
              ("ln_2.weight", (0, 1)), ("ln_2.bias", (0, 1)), ("mlp.c_fc.weight", (1, 4)),
              ("mlp.c_fc.bias", (0, 4)), ("mlp.c_proj.weight", (4, 1)), ("mlp.c_proj.bias", (0, 1))]


def config(vocab=16, n_ctx=4, d=8, n_layers=2, n_heads=2):
    c = nn.GPT2Config()
    c.vocab, c.n_ctx, c.d, c.n_layers, c.n_heads = vocab, n_ctx, d, n_layers, n_heads
    return c


def expected_keys_and_shapes(c):
    """Parameter keys in named_parameters order with their shapes."""
    out = [("wte.weight", (c.vocab, c.d)), ("wpe.weight", (c.n_ctx, c.d))]
    for i in range(c.n_layers):
        for key, (r, k) in BLOCK_KEYS:
            out.append((f"h.{i}.{key}", (r * c.d if r else 1, k * c.d)))
    return out + [("ln_f.weight", (1, c.d)), ("ln_f.bias", (1, c.d))]


def reference_logits(W, ids, seq_len, c):
    """Float64 GPT-2: learned positions restarting per sequence, pre-norm blocks with causal multi-head
    attention and a tanh-GELU MLP, final norm, output tied to the token embedding."""
    n = len(ids)
    T = seq_len or n
    hd = c.d // c.n_heads
    pos = torch.arange(n) % T
    x = W["wte.weight"][torch.tensor(ids)] + W["wpe.weight"][pos]
    ln = lambda t, p: F.layer_norm(t, (c.d,), W[p + ".weight"][0], W[p + ".bias"][0], eps=EPS)
    mask = torch.ones(T, T, dtype=torch.bool).triu(1)
    for i in range(c.n_layers):
        p = f"h.{i}."
        qkv = ln(x, p + "ln_1") @ W[p + "attn.c_attn.weight"] + W[p + "attn.c_attn.bias"]
        q, k, v = (qkv[:, j * c.d:(j + 1) * c.d].reshape(n // T, T, c.n_heads, hd).transpose(1, 2) for j in range(3))
        scores = (q @ k.transpose(-1, -2)) * float(np.float32(1) / np.sqrt(np.float32(hd)))
        att = torch.softmax(scores.masked_fill(mask, float("-inf")), dim=-1) @ v
        att = att.transpose(1, 2).reshape(n, c.d)
        x = x + att @ W[p + "attn.c_proj.weight"] + W[p + "attn.c_proj.bias"]
        h = F.gelu(ln(x, p + "ln_2") @ W[p + "mlp.c_fc.weight"] + W[p + "mlp.c_fc.bias"], approximate="tanh")
        x = x + h @ W[p + "mlp.c_proj.weight"] + W[p + "mlp.c_proj.bias"]
    return ln(x, "ln_f") @ W["wte.weight"].T


def scramble(model, steps=3):
    """A few large AdamW steps on a random objective: weights far from their 0.02-scale start, so that
    attention patterns and layer norms are exercised."""
    opt = nn.AdamW(model.parameters(), lr=0.05, weight_decay=0.0)
    rng = np.random.default_rng(3)
    for _ in range(steps):
        opt.zero_grad()
        ids = rng.integers(0, 16, 8).tolist()
        cv.backward(cv.ops.cross_entropy(model(ids, 4), rng.integers(0, 16, 8).tolist()))
        opt.step()


@pytest.mark.parametrize("ids, seq_len", [
    ([3, 1, 4, 1, 5, 9, 2, 6], 0),                           # one sequence
    ([3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3], 8),   # two sequences batched by seq_len
    ([0, 15, 7, 7, 2, 2, 11, 4, 8, 8, 1, 13], 3),            # four sequences of three
])
def test_logits_and_every_gradient_match_torch_float64(assert_close, ids, seq_len):
    c = config(vocab=16, n_ctx=8, d=16, n_layers=2, n_heads=4)
    model = nn.GPT2(c, seed=11)
    scramble(model)
    targets = ids[1:] + ids[:1]

    params = model.parameters()
    cv.zero_grad(params)  # scramble left gradients behind
    logits = model(ids, seq_len)
    assert logits.shape == (len(ids), c.vocab)
    cv.backward(cv.ops.cross_entropy(logits, targets))

    sd = model.state_dict()
    W = {k: torch.tensor(v, dtype=torch.float64, requires_grad=True) for k, v in sd.items()}
    ref = reference_logits(W, ids, seq_len, c)
    assert_close(logits.data, ref, 1e-4, "logits")
    F.cross_entropy(ref, torch.tensor(targets)).backward()

    keys = [k for k, _ in expected_keys_and_shapes(c)]
    assert len(keys) == len(params)
    for key, p in zip(keys, params):
        np.testing.assert_array_equal(p.data, sd[key], err_msg=key)  # parameters() follows the key order
        assert_close(p.grad, W[key].grad, 2e-4, key)


def test_batched_sequences_equal_separate_calls():
    model = nn.GPT2(config(n_ctx=4), seed=2)
    a, b = [1, 2, 3, 4], [9, 8, 7, 6]
    both = model(a + b, 4).data
    np.testing.assert_array_equal(both[:4], model(a, 0).data)
    np.testing.assert_array_equal(both[4:], model(b, 4).data)


def test_keys_shapes_counts_and_state_dict_order():
    c = config(vocab=16, n_ctx=4, d=8, n_layers=12, n_heads=2)
    model = nn.GPT2(c)
    expected = expected_keys_and_shapes(c)
    sd = model.state_dict()
    assert list(sd) == sorted(k for k, _ in expected)
    assert [p.shape for p in model.parameters()] == [s for _, s in expected]
    assert list(sd).index("h.10.attn.c_attn.bias") < list(sd).index("h.2.attn.c_attn.bias")


def test_small_example_holds_1920_scalars():
    params = nn.GPT2(config(vocab=16, n_ctx=4, d=8, n_layers=2, n_heads=2)).parameters()
    assert sum(p.data.size for p in params) == 1920 == 16 * 8 + 4 * 8 + 2 * 872 + 16


def test_default_configuration_formula():
    # Building the 124M-parameter default model is slow; check the shapes and the formula on it instead.
    c = nn.GPT2Config()
    shapes = dict(expected_keys_and_shapes(c))
    assert shapes["wte.weight"] == (50257, 768) and shapes["h.11.mlp.c_proj.weight"] == (3072, 768)
    total = sum(r * k for r, k in shapes.values())
    assert total == c.vocab * c.d + c.n_ctx * c.d + c.n_layers * (12 * c.d ** 2 + 13 * c.d) + 2 * c.d == 124439808


def test_same_seed_same_model_and_different_seed_differs():
    a, b, other = (nn.GPT2(config(), seed=s).state_dict() for s in (5, 5, 6))
    for key in a:
        np.testing.assert_array_equal(a[key], b[key])
    assert not np.array_equal(a["wte.weight"], other["wte.weight"])
    np.testing.assert_array_equal(a["ln_f.bias"], other["ln_f.bias"])  # constant initialisations


@pytest.mark.parametrize("n_ctx, ids, seq_len, msg", [
    (4, [1] * 5, 0, "sequence too long"),
    (4, [1] * 8, 8, "sequence too long"),       # a multiple of seq_len, but seq_len exceeds n_ctx
    (4, [1] * 7, 2, "ids not a multiple of seq_len"),
    (4, [1, 16], 0, "embedding: id out of range"),
    (4, [1, -1], 2, "embedding: id out of range"),
    (4, [], 0, "Matrix dimensions cannot be zero"),
])
def test_forward_errors(n_ctx, ids, seq_len, msg):
    model = nn.GPT2(config(n_ctx=n_ctx))
    with pytest.raises(RuntimeError, match=f"^{re.escape(msg)}$"):
        model(ids, seq_len)


def test_positions_restart_with_each_sequence():
    model = nn.GPT2(config(n_ctx=4), seed=1)
    one = model([5, 5, 5, 5], 0).data
    two = model([5, 5, 5, 5], 2).data
    np.testing.assert_array_equal(two[:2], two[2:])
    np.testing.assert_array_equal(two[:2], one[:2])
    assert not np.array_equal(one[2:], two[2:])


def test_training_with_adamw_and_cosine_warmup_halves_the_loss():
    model = nn.GPT2(config(vocab=8, n_ctx=8, d=16, n_layers=2, n_heads=2), seed=0)
    opt = nn.AdamW(model.parameters(), lr=1e-2)
    sched = nn.CosineWarmupLR(opt, 5, 60, min_lr=1e-3)
    ids = [0, 1, 2, 3, 4, 5, 6, 7] * 2
    targets = [1, 2, 3, 4, 5, 6, 7, 0] * 2
    losses = []
    for _ in range(60):
        opt.zero_grad()
        loss = cv.ops.cross_entropy(model(ids, 8), targets)
        cv.backward(loss)
        sched.step()
        opt.step()
        losses.append(float(loss.data[0, 0]))
    assert losses[0] == pytest.approx(np.log(8), rel=0.05)
    assert losses[-1] < losses[0] / 2, losses
    assert opt.lr == pytest.approx(1e-3)
