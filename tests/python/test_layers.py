"""What the layers compute, from Python: seeded initialisation bit for bit, Linear, LayerNorm, Dropout,
the attention layers, Embedding, MLP, Block, SlidingWindowAttention, AttnResStack and GPT2's recomputed
blocks. Oracles: PyTorch float64 re-implementations of each layer from the same weights."""
import ctypes
import math
import re

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import _corvane as cv
from _corvane import nn, ops
from reference_attention import torch_attention, torch_heads, visible
from test_nn_bindings import F32_EPS, tiny_config, var


# ---- seeded initialisation, reimplemented: MT19937 and the single-precision polar sampler ----

_libm = ctypes.CDLL("libm.so.6")
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]


class MT19937:
    def __init__(self, seed):
        self.mt = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            prev = self.mt[-1]
            self.mt.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
        self.index = 624

    def __call__(self):
        if self.index == 624:
            for i in range(624):
                y = (self.mt[i] & 0x80000000) | (self.mt[(i + 1) % 624] & 0x7FFFFFFF)
                self.mt[i] = self.mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.index = 0
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & 0xFFFFFFFF


def reference_init_normal(rows, cols, seed):
    f = np.float32
    gen = MT19937(seed)

    def uniform():
        u = f(gen()) * f(2.0 ** -32)
        return u if u < f(1) else f(0.99999994)

    out, kept = [], None
    while len(out) < rows * cols:
        if kept is not None:
            out.append(kept)
            kept = None
            continue
        while True:
            x = f(2) * uniform() - f(1)
            y = f(2) * uniform() - f(1)
            s = x * x + y * y
            if not (s > f(1) or s == f(0)):
                break
        m = np.sqrt(f(-2) * f(_libm.logf(s)) / s, dtype=np.float32)
        kept = x * m
        out.append(y * m)
    return (np.array(out, np.float32) * f(0.02) + f(0)).reshape(rows, cols)


def test_reference_generator_matches_the_standard_mt19937():
    gen = MT19937(5489)
    for _ in range(9999):
        gen()
    assert gen() == 4123659995


@pytest.mark.parametrize("seed", [0, 1, 123456, 4294967295])
def test_linear_weights_are_the_seeded_sampler_bit_for_bit(seed):
    w = nn.Linear(37, 29, seed=seed).parameters()[0].data
    want = reference_init_normal(37, 29, (seed * 7919 + 1) % 2 ** 32)
    assert w.dtype == np.float32
    assert np.array_equal(w.view(np.uint32), want.view(np.uint32))
    assert abs(float(w.std()) - 0.02) < 0.002


def test_gpt2_embeddings_are_the_seeded_sampler_bit_for_bit():
    sd = nn.GPT2(tiny_config(vocab=50, n_ctx=12, d=8, n_layers=1), 5).state_dict()
    for key, offset, rows in [("wte.weight", 31, 50), ("wpe.weight", 37, 12)]:
        want = reference_init_normal(rows, 8, ((5 + offset) * 104729 + 3) % 2 ** 32)
        assert np.array_equal(sd[key].view(np.uint32), want.view(np.uint32)), key


# ---- layers ----

def test_linear_forward_and_call_are_the_same_method(rng, torch_check):
    x = rng.standard_normal((5, 4)).astype(np.float32)
    for bias in (True, False):
        m = nn.Linear(4, 3, bias, 7)
        sd = {k: torch.tensor(v, dtype=torch.float64) for k, v in m.state_dict().items()}
        ref = lambda t: t @ sd["weight"] + (sd["bias"] if bias else 0)
        out = torch_check(m, ref, [x])
        np.testing.assert_array_equal(m.forward(var(x)).data, out.data)


def test_linear_parameter_gradients_against_torch(rng, assert_close):
    m = nn.Linear(4, 3, seed=2)
    x = rng.standard_normal((6, 4)).astype(np.float32)
    w, b = m.parameters()
    cv.backward(cv.ops.mean(m(var(x))))
    tw = torch.tensor(w.data, dtype=torch.float64, requires_grad=True)
    tb = torch.tensor(b.data, dtype=torch.float64, requires_grad=True)
    (torch.tensor(x, dtype=torch.float64) @ tw + tb).mean().backward()
    assert_close(w.grad, tw.grad)
    assert_close(b.grad, tb.grad)


def test_python_subclass_overriding_forward_leaves_call_unchanged():
    class Identity(nn.Linear):
        def forward(self, x):
            return x

    m = Identity(2, 2, seed=1)
    x = var(np.ones((1, 2)))
    assert m.forward(x) is x
    assert m(x) is not x and m(x).shape == (1, 2)


@pytest.mark.parametrize("eps", [None, 0.5])
def test_layernorm_starts_as_plain_normalisation(rng, torch_check, eps):
    x = rng.standard_normal((4, 6)).astype(np.float32) * 3 + 1
    m = nn.LayerNorm(6) if eps is None else nn.LayerNorm(6, eps=eps)
    used = F32_EPS if eps is None else eps
    torch_check(m, lambda t: F.layer_norm(t, (6,), eps=used), [x])
    w, b = m.parameters()
    np.testing.assert_array_equal(w.data, np.ones((1, 6), np.float32))
    np.testing.assert_array_equal(b.data, np.zeros((1, 6), np.float32))


def test_layer_shape_errors_are_the_operations_own():
    with pytest.raises(RuntimeError, match="^matmul: inner dimensions disagree$"):
        nn.Linear(3, 2)(var(np.ones((2, 4))))
    with pytest.raises(RuntimeError, match=re.escape("layernorm: gamma/beta must be [1, cols(x)]")):
        nn.LayerNorm(3)(var(np.ones((2, 4))))
    with pytest.raises(RuntimeError, match="^fused_attention: rows not a multiple of seq_len$"):
        nn.CausalSelfAttention(4, 2)(var(np.ones((5, 4))), 2)


def test_dropout_draws_successive_seeds_in_training_and_passes_through_in_eval(rng):
    x = var(rng.standard_normal((8, 16)), requires_grad=True)
    m = nn.Dropout(0.5, seed=5)
    first, second = m(x), m.forward(x)
    np.testing.assert_array_equal(first.data, cv.ops.dropout(x, 0.5, 5).data)
    np.testing.assert_array_equal(second.data, cv.ops.dropout(x, 0.5, 6).data)
    assert not np.array_equal(first.data, second.data)

    m.eval()
    assert m(x) is x and m.forward(x) is x
    m.train()  # evaluation calls did not advance the counter
    np.testing.assert_array_equal(m(x).data, cv.ops.dropout(x, 0.5, 7).data)

    zero = nn.Dropout(0.0, seed=1)
    assert zero(x) is x
    assert not np.array_equal(nn.Dropout(0.1, seed=1)(x).data, x.data)


def test_dropout_with_invalid_p_fails_at_call():
    m = nn.Dropout(1.0)
    with pytest.raises(RuntimeError, match=re.escape("dropout: p must be in [0, 1)")):
        m(var(np.ones((2, 2))))


def test_eval_reaches_dropout_inside_no_other_layer_changes():
    g = nn.GPT2(tiny_config())
    a = g([1, 2, 3], 0).data
    g.eval()
    np.testing.assert_array_equal(g([1, 2, 3], 0).data, a)


def reference_attention(sd, x, n_heads, T, causal, kind="softmax"):
    """Multi-head attention in float64 from a layer's state dict: fused q|k|v projection, one head per
    column block of each third, heads joined and projected."""
    W = {k: torch.tensor(v, dtype=torch.float64, requires_grad=True) for k, v in sd.items()}
    rows, d = x.shape
    hd, T = d // n_heads, T or x.shape[0]
    qkv = x @ W["c_attn.weight"] + W["c_attn.bias"]
    heads = []
    for h in range(n_heads):
        q, k, v = (qkv[:, o + h * hd:o + (h + 1) * hd] for o in (0, d, 2 * d))
        out = []
        for s in range(0, rows, T):
            qs, ks, vs = q[s:s + T], k[s:s + T], v[s:s + T]
            scores = qs @ ks.T / np.sqrt(np.float32(hd), dtype=np.float32)
            if causal:
                scores = scores.masked_fill(torch.ones(T, T, dtype=torch.bool).triu(1), float("-inf"))
            out.append(torch.softmax(scores, dim=1) @ vs)
        heads.append(torch.cat(out))
    return torch.cat(heads, dim=1) @ W["c_proj.weight"] + W["c_proj.bias"], W


@pytest.mark.parametrize("d, n_heads, rows, T, causal", [
    (8, 2, 8, 4, True), (8, 2, 6, 0, False), (6, 1, 5, 5, True), (12, 3, 9, 3, False), (8, 4, 7, 0, True)])
def test_causal_self_attention_against_torch(rng, assert_close, d, n_heads, rows, T, causal):
    m = nn.CausalSelfAttention(d, n_heads, seed=9, causal=causal)
    # Larger activations than the 0.02-scale weights give, so the masks matter.
    x = (rng.standard_normal((rows, d)) * 8).astype(np.float32)
    xc = var(x, requires_grad=True)
    out = m(xc, T)
    tx = torch.tensor(x, dtype=torch.float64, requires_grad=True)
    ref, W = reference_attention(m.state_dict(), tx, n_heads, T, causal)
    assert_close(out.data, ref, 1e-4)

    weight = rng.uniform(0.5, 1.5, size=out.shape).astype(np.float32)
    cv.backward(cv.ops.mean(cv.ops.mul(out, var(weight))))
    (ref * torch.tensor(weight, dtype=torch.float64)).mean().backward()
    assert_close(xc.grad, tx.grad, 1e-4, "x")
    names = ["c_attn.weight", "c_attn.bias", "c_proj.weight", "c_proj.bias"]
    for name, p in zip(names, m.parameters()):
        assert_close(p.grad, W[name].grad, 1e-4, name)


def test_causal_self_attention_t0_is_one_sequence(rng):
    m = nn.CausalSelfAttention(8, 2, seed=1)
    x = var(rng.standard_normal((7, 8)) * 5)
    np.testing.assert_array_equal(m(x, 0).data, m(x, 7).data)


def test_kimi_attention_layer_is_per_head_kimi_attention(rng, assert_close):
    d, n_heads, rows = 8, 2, 6
    m = nn.KimiLinearAttention(d, n_heads, seed=4)
    x = rng.standard_normal((rows, d)).astype(np.float32)
    out = m(var(x), 3)
    sd = m.state_dict()
    qkv = x @ sd["c_attn.weight"] + sd["c_attn.bias"]
    hd = d // n_heads
    heads = [cv.ops.kimi_attention(*(var(qkv[:, o + h * hd:o + (h + 1) * hd]) for o in (0, d, 2 * d)),
                                   causal=True, seq_len=3).data for h in range(n_heads)]
    assert_close(out.data, np.concatenate(heads, axis=1) @ sd["c_proj.weight"] + sd["c_proj.bias"], 1e-5)


def test_non_causal_kimi_layer_cannot_run_from_python():
    m = nn.KimiLinearAttention(4, 2, causal=False)
    msg = ("kimi_attention: non-causal backward not implemented; wrap in NoGrad for inference or use "
           "causal=true")
    for _ in range(2):
        with pytest.raises(RuntimeError, match=f"^{re.escape(msg)}$"):
            m(var(np.ones((3, 4))), 0)


def weights(module):
    """The module's parameters as float64 torch leaves, by name."""
    return {k: torch.tensor(a, dtype=torch.float64, requires_grad=True) for k, a in module.state_dict().items()}


def t_layernorm(x, w, prefix):
    return F.layer_norm(x, (x.shape[1],), w[prefix + ".weight"][0], w[prefix + ".bias"][0], eps=float(np.float32(1e-5)))


def t_linear(x, w, prefix):
    return x @ w[prefix + ".weight"] + w[prefix + ".bias"]


# Prefixes end with "." (or are empty): the layer's own parameter names follow them.
def t_mlp(x, w, prefix=""):
    return t_linear(F.gelu(t_linear(x, w, prefix + "c_fc"), approximate="tanh"), w, prefix + "c_proj")


def t_attention(x, w, prefix, n_heads, T, window=0, n_global=0):
    mask = visible(x.shape[0], T, window=window, n_global=n_global)
    scale = 1 / math.sqrt(x.shape[1] // n_heads)
    heads = torch_heads(t_linear(x, w, prefix + "c_attn"), n_heads,
                        lambda q, k, v: torch_attention(q, k, v, scale, mask))
    return t_linear(heads, w, prefix + "c_proj")


def t_block(x, w, prefix, n_heads, T):
    x = x + t_attention(t_layernorm(x, w, prefix + "ln_1"), w, prefix + "attn.", n_heads, T)
    return x + t_mlp(t_layernorm(x, w, prefix + "ln_2"), w, prefix + "mlp.")


def check_layer(layer, call, reference, x_array, assert_close, tol=2e-5):
    """Runs the layer and its float64 twin on the same input; compares output and every gradient."""
    x = cv.tensor(x_array, requires_grad=True)
    w = weights(layer)
    xt = torch.tensor(x_array, dtype=torch.float64, requires_grad=True)
    out, ref = call(layer, x), reference(xt, w)
    assert_close(out.data, ref, tol, "forward")
    cv.backward(ops.mean(out))
    ref.mean().backward()
    assert_close(x.grad, xt.grad, tol, "input gradient")
    for (name, p) in layer.named_parameters():
        assert_close(p.grad, w[name].grad, tol, f"gradient of {name}")


def test_embedding_gathers_rows_and_scatters_gradients(assert_close):
    emb = nn.Embedding(7, 3, seed=2)
    assert [n for n, _ in emb.named_parameters()] == ["weight"] and emb.weight.shape == (7, 3)
    ids = [4, 0, 4, 6]
    out = emb(ids)
    np.testing.assert_array_equal(out.data, emb.weight.data[ids])
    cv.backward(ops.mean(out))
    want = np.zeros((7, 3))
    np.add.at(want, ids, 1 / 12)
    assert_close(emb.weight.grad, want)
    assert emb.forward(ids).shape == (4, 3)


@pytest.mark.parametrize("name, make, call, reference, shape", [
    ("MLP", lambda: nn.MLP(4, 10, seed=3), lambda m, x: m(x), t_mlp, (5, 4)),
    ("Block", lambda: nn.Block(8, 2, seed=1), lambda m, x: m(x, 3),
     lambda x, w: t_block(x, w, "", 2, 3), (6, 8)),
    ("SlidingWindowAttention", lambda: nn.SlidingWindowAttention(8, 2, 2, n_global=1, seed=5), lambda m, x: m(x, 4),
     lambda x, w: t_attention(x, w, "", 2, 4, window=2, n_global=1), (8, 8)),
    ("SlidingWindowAttention one sequence", lambda: nn.SlidingWindowAttention(6, 3, 3), lambda m, x: m.forward(x, 0),
     lambda x, w: t_attention(x, w, "", 3, 0, window=3), (7, 6)),
])
def test_layers_against_torch(name, make, call, reference, shape, rng, assert_close):
    layer = make()
    check_layer(layer, call, reference, rng.standard_normal(shape).astype(np.float32), assert_close)


def test_layer_constructors_and_errors():
    assert sorted(nn.MLP(4, 6).state_dict()) == ["c_fc.bias", "c_fc.weight", "c_proj.bias", "c_proj.weight"]
    assert nn.MLP(4, 6).state_dict()["c_fc.weight"].shape == (4, 6)
    assert [n for n, _ in nn.Block(4, 2).named_parameters()][:2] == ["ln_1.weight", "ln_1.bias"]
    assert all(isinstance(c(), nn.Module) for c in (lambda: nn.Embedding(2, 2), lambda: nn.MLP(2, 2),
                                                      lambda: nn.Block(2, 1), lambda: nn.SlidingWindowAttention(2, 1, 1),
                                                      lambda: nn.AttnResStack([], 2)))
    with pytest.raises(RuntimeError, match="^attention: d must divide by n_heads$"):
        nn.SlidingWindowAttention(6, 4, 2)
    with pytest.raises(RuntimeError, match="^swa_attention: window must be >= 1$"):
        nn.SlidingWindowAttention(4, 2, 0)(cv.tensor(np.ones((2, 4), np.float32)), 0)
    with pytest.raises(TypeError):
        nn.Embedding(4, 2)([0, None])
    with pytest.raises(RuntimeError, match="^embedding: id out of range$"):
        nn.Embedding(4, 2)([4])


# AttnResStack


def t_rmsnorm(v):
    return v / torch.sqrt((v * v).mean(dim=1, keepdim=True) + float(np.float32(1e-5)))


def t_depth_attend(q, values):
    if len(values) == 1:
        return values[0]
    scores = torch.cat([(t_rmsnorm(v) * q).sum(dim=1, keepdim=True) for v in values], dim=1)
    a = torch.softmax(scores, dim=1)
    return sum(values[i] * a[:, i:i + 1] for i in range(len(values)))


def t_stack(x, queries, layers, block_size):
    history, partial = [x], None
    for j, layer in enumerate(layers):
        inputs = history + ([partial] if partial is not None else []) if block_size else history
        y = layer(t_depth_attend(queries[j], inputs))
        if block_size == 0:
            history.append(y)
            continue
        partial = y if partial is None else partial + y
        if (j + 1) % block_size == 0 or j + 1 == len(layers):
            history.append(partial)
            partial = None
    return t_depth_attend(queries[len(layers)], history)


@pytest.mark.parametrize("block_size", [0, 2])
def test_attn_res_stack_of_modules_and_callables_against_torch(block_size, rng, assert_close):
    d = 4
    mlp = nn.MLP(d, 8, seed=1)
    scale = cv.tensor(np.full((1, d), 0.5, np.float32))
    stack = nn.AttnResStack([mlp, lambda x: ops.gelu(x), lambda x: ops.mul_row(x, scale)], d, block_size=block_size)
    names = [n for n, _ in stack.named_parameters()]
    assert names == ["w.1", "w.2", "w.3", "f.0.c_fc.weight", "f.0.c_fc.bias", "f.0.c_proj.weight", "f.0.c_proj.bias"]
    sd = stack.state_dict()
    for j in (1, 2, 3):  # queries start at zero (uniform mixing); make them matter
        sd[f"w.{j}"] = rng.standard_normal((1, d)).astype(np.float32)
    stack.load_state_dict(sd)

    x_array = rng.standard_normal((5, d)).astype(np.float32)
    w = weights(stack)
    queries = [None] + [w[f"w.{j}"] for j in (1, 2, 3)]
    layers = [lambda x: t_mlp(x, w, "f.0."),
              lambda x: F.gelu(x, approximate="tanh"), lambda x: x * 0.5]
    x = cv.tensor(x_array, requires_grad=True)
    xt = torch.tensor(x_array, dtype=torch.float64, requires_grad=True)
    out, ref = stack(x), t_stack(xt, queries, layers, block_size)
    assert_close(out.data, ref, 2e-5)
    cv.backward(ops.mean(out))
    ref.mean().backward()
    assert_close(x.grad, xt.grad, 2e-5, "input gradient")
    for name, p in stack.named_parameters():
        assert_close(p.grad, w[name].grad, 2e-5, name)


def test_attn_res_stack_without_layers_returns_its_input():
    x = cv.tensor(np.ones((2, 3), np.float32))
    assert nn.AttnResStack([], 3)(x) is x


@pytest.mark.parametrize("layers, error, message", [
    # [rows, 2] instead of [rows, 3]: the depth mixing's own operations refuse it
    ([lambda x: ops.slice_cols(x, 0, 2)], RuntimeError, r"^rmsnorm: w must be \[1, cols\(x\)\]$"),
    ([lambda x: None], TypeError, "AttnResStack: a layer must return a Variable"),
    ([lambda x: 1 / 0], ZeroDivisionError, "division by zero"),
])
def test_attn_res_stack_layer_errors(layers, error, message):
    stack = nn.AttnResStack(layers, 3)
    with pytest.raises(error, match=message):
        stack(cv.tensor(np.ones((2, 3), np.float32)))


@pytest.mark.parametrize("layers", [[3], "ab", [nn.GPT2Config()]])
def test_attn_res_stack_refuses_layers_that_are_not_callable(layers):
    with pytest.raises(TypeError):
        nn.AttnResStack(layers, 3)


# GPT2.checkpoint_blocks


def test_checkpoint_blocks_gives_the_same_gradients(small_gpt):
    ids = np.random.default_rng(0).integers(0, 16, 16).tolist()
    grads = []
    for flag in (False, True):
        model = small_gpt(3)
        assert model.checkpoint_blocks is False
        model.checkpoint_blocks = flag
        assert model.checkpoint_blocks is flag
        cv.backward(ops.cross_entropy(model(ids, 8), ids[1:] + ids[:1]))
        grads.append([p.grad for p in model.parameters()])
    for a, b in zip(*grads):
        np.testing.assert_array_equal(a, b)
