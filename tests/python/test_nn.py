"""The nn submodule: classes, ownership, defaults, conversions, and what the layers compute."""
import ctypes
import gc
import re
import weakref

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import _corvane as cv
from _corvane import nn

F32_EPS = float(np.float32(1e-5))
CLASSES = ["Module", "Linear", "LayerNorm", "Dropout", "CausalSelfAttention", "KimiLinearAttention", "GPT2Config",
           "GPT2", "SGD", "AdamW", "CosineWarmupLR", "StepLR"]
LAYERS = ["Linear", "LayerNorm", "Dropout", "CausalSelfAttention", "KimiLinearAttention", "GPT2"]
# The rest of the library, bound after the base set (tested in test_nn_library.py).
LIBRARY_CLASSES = ["Embedding", "MLP", "Block", "SlidingWindowAttention", "AttnResStack", "Muon", "ParamGroup"]


def var(a, requires_grad=False):
    return cv.tensor(np.asarray(a, np.float32), requires_grad=requires_grad)


def tiny_config(vocab=16, n_ctx=4, d=8, n_layers=2, n_heads=2):
    c = nn.GPT2Config()
    c.vocab, c.n_ctx, c.d, c.n_layers, c.n_heads = vocab, n_ctx, d, n_layers, n_heads
    return c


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


# ---- classes, bases, construction ----

def test_classes_defined_in_order_with_their_bases():
    names = [n for n in nn.__dict__ if isinstance(getattr(nn, n), type)]
    assert names == CLASSES + LIBRARY_CLASSES
    for name in LAYERS + LIBRARY_CLASSES[:-2]:
        assert issubclass(getattr(nn, name), nn.Module)
    for name in ["GPT2Config", "SGD", "AdamW", "CosineWarmupLR", "StepLR", "Muon", "ParamGroup"]:
        assert not issubclass(getattr(nn, name), nn.Module)


def test_module_has_no_constructor():
    with pytest.raises(TypeError, match=re.escape("_corvane.nn.Module: No constructor defined!")):
        nn.Module()


@pytest.mark.parametrize("cls, pattern", [
    (nn.Linear, r"in_features: [^,=]+, out_features: [^,=]+, bias: bool = True, seed: [^=]+= 0\)"),
    (nn.LayerNorm, r"d: [^,=]+, eps: [^=]+= 9\.999999747378752e-06\)"),
    (nn.Dropout, r"p: [^,=]+, seed: [^=]+= 0\)"),
    (nn.CausalSelfAttention, r"d: [^,=]+, n_heads: [^,=]+, seed: [^=]+= 0, causal: bool = True\)"),
    (nn.KimiLinearAttention, r"d: [^,=]+, n_heads: [^,=]+, seed: [^=]+= 0, causal: bool = True\)"),
    (nn.GPT2, r"config: _corvane\.nn\.GPT2Config, seed: [^=]+= 0\)"),
    (nn.SGD, r"params: [^=]+, lr: [^,=]+, momentum: [^=]+= 0\.0\)"),
    (nn.AdamW, r"lr: [^=]+= 0\.0010000000474974513, beta1: [^=]+= 0\.8999999761581421, "
               r"beta2: [^=]+= 0\.9990000128746033, eps: [^=]+= 9\.99999993922529e-09, "
               r"weight_decay: [^=]+= 0\.009999999776482582\)"),
    (nn.CosineWarmupLR, r"optimizer: [^,=]+, warmup: [^,=]+, total: [^,=]+, min_lr: [^=]+= 0\.0\)"),
    (nn.StepLR, r"optimizer: [^,=]+, step_size: [^,=]+, gamma: [^=]+= 0\.10000000149011612\)"),
])
def test_constructor_parameters_and_single_precision_defaults(cls, pattern):
    assert re.search(pattern, cls.__init__.__doc__), cls.__init__.__doc__


def test_constructors_accept_keywords():
    nn.Linear(in_features=2, out_features=3, bias=False, seed=4)
    nn.LayerNorm(d=3, eps=0.5)
    nn.Dropout(p=0.2, seed=2 ** 64 - 1)
    nn.CausalSelfAttention(d=4, n_heads=2, seed=1, causal=False)
    nn.KimiLinearAttention(d=4, n_heads=2, seed=1, causal=True)
    nn.GPT2(config=tiny_config(), seed=3)


@pytest.mark.parametrize("call", [
    lambda: nn.Linear(-1, 2),
    lambda: nn.Linear(2.0, 2),
    lambda: nn.Linear(2, 2, seed=2 ** 32),
    lambda: nn.Linear(2, 2, seed=-1),
    lambda: nn.LayerNorm(4, eps="x"),
    lambda: nn.Dropout(0.1, seed=-1),
    lambda: nn.CausalSelfAttention(4, 2, causal="yes"),
    lambda: nn.GPT2(tiny_config(), seed=1.5),
    lambda: nn.GPT2(tiny_config()).forward([0, None], 0),
    lambda: nn.GPT2(tiny_config()).forward([2 ** 31], 0),
    lambda: nn.GPT2(tiny_config()).forward("ab", 0),
    lambda: nn.SGD([nn.Linear(2, 2).parameters()[0]]),
    lambda: nn.SGD([None], lr=0.1),
    lambda: nn.AdamW([nn.Linear(2, 2).parameters()[0], None]),
    lambda: nn.CosineWarmupLR(nn.Linear(2, 2), 1, 2),  # not an optimizer
    lambda: nn.StepLR(nn.GPT2Config(), 1),
    lambda: nn.StepLR(nn.AdamW([]), -1),
])
def test_refused_conversions_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", [lambda: nn.GPT2(None), lambda: nn.CosineWarmupLR(None, 1, 2),
                                  lambda: nn.StepLR(None, 1)])
def test_none_for_a_referenced_object_raises_runtime_error_with_empty_message(call):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == ""


@pytest.mark.parametrize("layer, arg", [
    (lambda: nn.Linear(2, 2), None), (lambda: nn.LayerNorm(2), None), (lambda: nn.Dropout(0.5), None)])
def test_none_for_a_variable_raises_type_error(layer, arg):
    m = layer()
    for method in (m, m.forward):
        with pytest.raises(TypeError):
            method(arg)
    with pytest.raises(TypeError):
        nn.CausalSelfAttention(4, 2)(None, 0)


def test_forward_arguments_are_positional_only():
    x = var(np.ones((2, 2)))
    with pytest.raises(TypeError):
        nn.Linear(2, 2)(x=x)
    with pytest.raises(TypeError):
        nn.CausalSelfAttention(2, 1).forward(x, T=0)
    with pytest.raises(TypeError):
        nn.GPT2(tiny_config())(ids=[1], seq_len=0)


def test_methods_need_an_instance_of_their_own_class():
    with pytest.raises(TypeError):
        nn.Linear.forward(nn.LayerNorm(2), var(np.ones((1, 2))))


@pytest.mark.parametrize("d, heads, msg", [(10, 3, "attention: d must divide by n_heads"),
                                           (8, 0, "attention: n_heads must be at least 1")])
def test_head_count_errors(d, heads, msg):
    for make in (lambda: nn.CausalSelfAttention(d, heads), lambda: nn.KimiLinearAttention(d, heads),
                 lambda: nn.GPT2(tiny_config(d=d, n_heads=heads))):
        with pytest.raises(RuntimeError, match=f"^{re.escape(msg)}$"):
            make()


def test_zero_sizes_are_refused_by_the_matrix_constructor():
    with pytest.raises(RuntimeError, match="Matrix dimensions cannot be zero"):
        nn.Linear(0, 3)
    with pytest.raises(RuntimeError, match="Matrix dimensions cannot be zero"):
        nn.LayerNorm(0)


# ---- Module methods ----

def test_linear_parameters_and_state_dict_orders():
    m = nn.Linear(3, 2)
    w, b = m.parameters()
    assert w.shape == (3, 2) and b.shape == (1, 2)
    assert w.requires_grad and b.requires_grad
    np.testing.assert_array_equal(b.data, np.zeros((1, 2), np.float32))
    sd = m.state_dict()
    assert type(sd) is dict and list(sd) == ["bias", "weight"]
    np.testing.assert_array_equal(sd["weight"], w.data)
    assert sd["weight"].dtype == np.float32 and sd["bias"].shape == (1, 2)
    assert len(nn.Linear(3, 2, False).parameters()) == 1
    assert list(nn.Linear(3, 2, bias=False).state_dict()) == ["weight"]
    # Positional defaults are bias True and seed 0.
    np.testing.assert_array_equal(nn.Linear(3, 2).state_dict()["weight"],
                                  nn.Linear(3, 2, True, 0).state_dict()["weight"])


def test_parameters_are_live_handles_and_state_dict_holds_copies():
    m = nn.Linear(2, 2)
    p = m.parameters()
    assert m.parameters()[0] is p[0]  # same wrapper while it is alive
    before = m.state_dict()
    before["weight"][:] = 5.0  # writing into the copy changes nothing
    np.testing.assert_array_equal(m.parameters()[0].data, p[0].data)
    assert not np.any(p[0].data == 5.0)

    snapshot = m.state_dict()["weight"].copy()
    cv.backward(cv.ops.mean(m(var(np.ones((1, 2))))))
    nn.SGD(p, lr=1.0).step()  # the optimizer updates the model's own parameters
    after = m.state_dict()["weight"]
    assert not np.array_equal(after, snapshot)
    np.testing.assert_array_equal(after, p[0].data)


def test_module_methods_reach_every_layer():
    for m in [nn.LayerNorm(3), nn.Dropout(0.5), nn.CausalSelfAttention(4, 2), nn.KimiLinearAttention(4, 2),
              nn.GPT2(tiny_config())]:
        assert m.train() is None and m.eval() is None
        assert isinstance(m.parameters(), list) and isinstance(m.state_dict(), dict)
    assert nn.Dropout(0.5).parameters() == [] and nn.Dropout(0.5).state_dict() == {}
    assert list(nn.CausalSelfAttention(4, 2).state_dict()) == [
        "c_attn.bias", "c_attn.weight", "c_proj.bias", "c_proj.weight"]


def test_layer_outlives_its_python_object_while_a_parameter_is_held():
    p = nn.Linear(2, 3).parameters()[1]
    gc.collect()
    assert p.shape == (1, 3)
    np.testing.assert_array_equal(p.data, np.zeros((1, 3), np.float32))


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


# ---- GPT2Config ----

def test_gpt2_config_defaults_and_assignment():
    c = nn.GPT2Config()
    assert (c.vocab, c.n_ctx, c.d, c.n_layers, c.n_heads) == (50257, 1024, 768, 12, 12)
    c.vocab = 2 ** 64 - 1
    assert c.vocab == 2 ** 64 - 1
    for bad in (-1, 2.5, None, "3"):
        with pytest.raises(TypeError):
            c.n_heads = bad
    assert c.n_heads == 12


def test_gpt2_copies_its_config():
    c = tiny_config(n_ctx=4)
    g = nn.GPT2(c)
    c.n_ctx = 100
    with pytest.raises(RuntimeError, match="^sequence too long$"):
        g([1] * 5, 0)
    assert g.state_dict()["wpe.weight"].shape == (4, 8)


# ---- optimizers and schedules ----

def test_optimizer_defaults_and_lr_property():
    p = nn.Linear(2, 2).parameters()
    adam = nn.AdamW(p)
    assert adam.lr == 0.0010000000474974513
    adam.lr = 0.1
    assert adam.lr == 0.10000000149011612
    sgd = nn.SGD(p, 0.5)
    assert sgd.lr == 0.5
    sgd.lr = 3
    assert sgd.lr == 3.0
    with pytest.raises(TypeError):
        sgd.lr = "fast"
    assert nn.SGD(params=tuple(p), lr=0.1, momentum=0.9).lr == pytest.approx(0.1)


def test_optimizer_step_and_zero_grad_are_bound():
    m = nn.Linear(2, 1, seed=3)
    p = m.parameters()
    opt = nn.AdamW(p, lr=0.1, weight_decay=0.0)
    cv.backward(cv.ops.mean(m(var(np.ones((1, 2))))))
    before = p[1].data.copy()
    assert opt.step() is None
    np.testing.assert_allclose(p[1].data, before - 0.1, rtol=1e-5)  # first Adam step moves by lr
    assert opt.zero_grad() is None
    np.testing.assert_array_equal(p[1].grad, np.zeros((1, 1), np.float32))


def test_schedules_drive_the_optimizer_lr():
    opt = nn.AdamW(nn.Linear(2, 2).parameters(), lr=0.001)
    cos = nn.CosineWarmupLR(opt, 10, 100)
    assert opt.lr == pytest.approx(0.001)
    cos.step()
    assert opt.lr == float(np.float32(np.float32(0.001) * np.float32(1)) / np.float32(10))
    opt2 = nn.AdamW([], lr=1.0)
    step = nn.StepLR(opt2, step_size=3)
    for expected in (1.0, 1.0, 0.10000000149011612):
        step.step()
        assert opt2.lr == expected


def test_step_lr_refuses_step_size_zero():
    with pytest.raises(RuntimeError):
        nn.StepLR(nn.AdamW([]), 0)


def test_schedule_keeps_its_optimizer_alive():
    p = nn.Linear(2, 2).parameters()
    opt = nn.AdamW(p, lr=0.5)
    ref = weakref.ref(opt)
    sched = nn.StepLR(opt, 1, gamma=0.5)
    del opt
    gc.collect()
    assert ref() is not None
    sched.step()
    assert ref().lr == 0.25
    del sched
    gc.collect()
    assert ref() is None


def test_optimizer_shares_parameters_beyond_the_model():
    m = nn.Linear(2, 2)
    opt = nn.SGD(m.parameters(), lr=0.1)
    del m
    gc.collect()
    opt.zero_grad()
    opt.step()
