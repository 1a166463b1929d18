"""The library's layers and optimizer beyond the base set, from Python: Embedding, MLP, Block,
SlidingWindowAttention, AttnResStack, Muon, GPT2.checkpoint_blocks and schedules over any optimizer.
Oracles: PyTorch float64 re-implementations of each layer from the same weights, and a float64
re-implementation of Muon's update."""
import math

import numpy as np
import pytest
import torch

import _corvane as cv
from _corvane import nn, ops
from reference_attention import torch_attention, torch_heads, visible

F = torch.nn.functional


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


# Muon


def ns5(g, steps):
    """Quintic Newton-Schulz towards the orthogonal factor, float64."""
    transpose = g.shape[1] < g.shape[0]
    x = g.T.copy() if transpose else g.copy()
    x = x / (np.sqrt((x * x).sum()) + 1e-7)
    for _ in range(steps):
        a = x @ x.T
        x = 3.4445 * x + (2.0315 * (a @ a) - 4.775 * a) @ x
    return x.T if transpose else x


class ReferenceMuon:
    def __init__(self, values, lr, momentum, nesterov, ns_steps, n_heads):
        self.values = [v.astype(np.float64) for v in values]
        self.buf = [np.zeros_like(v) for v in self.values]
        self.lr, self.momentum, self.nesterov, self.ns_steps, self.n_heads = lr, momentum, nesterov, ns_steps, n_heads

    def step(self, grads):
        for value, buf, g in zip(self.values, self.buf, grads):
            buf *= self.momentum
            buf += g
            u = self.momentum * buf + g if self.nesterov else buf
            rows, cols = value.shape
            hd = cols // self.n_heads
            f = math.sqrt(hd / rows) if hd / rows > 1 else 1.0
            for h in range(self.n_heads):
                value[:, h * hd:(h + 1) * hd] -= f * self.lr * ns5(u[:, h * hd:(h + 1) * hd], self.ns_steps)


@pytest.mark.parametrize("nesterov, n_heads, ns_steps", [(True, 1, 5), (False, 2, 5), (True, 2, 3)])
def test_muon_against_a_float64_reimplementation(nesterov, n_heads, ns_steps, rng):
    shapes = [(4, 8), (8, 4), (6, 6)]
    params = [cv.tensor(rng.standard_normal(s).astype(np.float32), requires_grad=True) for s in shapes]
    ref = ReferenceMuon([p.data for p in params], 0.05, 0.9, nesterov, ns_steps, n_heads)
    opt = nn.Muon(params, lr=0.05, momentum=0.9, nesterov=nesterov, ns_steps=ns_steps, n_heads=n_heads)
    target = [rng.standard_normal(s).astype(np.float32) for s in shapes]
    for _ in range(4):
        opt.zero_grad()
        loss = None
        for p, t in zip(params, target):
            diff = ops.sub(p, cv.tensor(t))
            term = ops.mean(ops.mul(diff, diff))
            loss = term if loss is None else ops.add(loss, term)
        cv.backward(loss)
        grads = [p.grad.astype(np.float64) for p in params]
        opt.step()
        ref.step(grads)
        for p, want in zip(params, ref.values):
            np.testing.assert_allclose(p.data, want, rtol=0, atol=2e-5)
    sd = opt.state_dict("opt")
    assert list(sd) == ["opt.buf.0", "opt.buf.1", "opt.buf.2"]
    for i, want in enumerate(ref.buf):
        np.testing.assert_allclose(sd[f"opt.buf.{i}"], want, rtol=1e-5, atol=1e-6)


def test_muon_defaults_and_state_resume_exactly(rng):
    def make():
        p = cv.tensor(np.arange(24, dtype=np.float32).reshape(4, 6) / 24, requires_grad=True)
        return p, nn.Muon([p])

    def steps(p, opt, ks):
        for k in ks:
            opt.zero_grad()
            cv.backward(ops.mean(ops.mul(p, cv.tensor(np.random.default_rng(k).standard_normal((4, 6)).astype(np.float32)))))
            opt.step()

    p, opt = make()
    assert opt.lr == pytest.approx(0.02) and opt.lr == float(np.float32(0.02))
    assert "momentum: float = 0.949999988079071, nesterov: bool = True, ns_steps: int = 5, n_heads: int = 1" in \
        nn.Muon.__init__.__doc__.replace("typing.SupportsFloat | typing.SupportsIndex", "float").replace(
            "typing.SupportsInt | typing.SupportsIndex", "int")
    steps(p, opt, range(4))
    q, opt1 = make()
    steps(q, opt1, range(2))
    r = cv.tensor(q.data, requires_grad=True)  # a fresh parameter holding the saved weights
    opt2 = nn.Muon([r])
    opt2.load_state_dict(opt1.state_dict("m"), prefix="m")
    steps(r, opt2, range(2, 4))
    np.testing.assert_array_equal(r.data, p.data)


@pytest.mark.parametrize("make, message", [
    (lambda: nn.Muon([cv.tensor(np.ones((1, 8), np.float32), requires_grad=True)]),
     "Muon is for 2-D hidden matrices; route vectors to AdamW/SGD"),
    (lambda: nn.Muon([cv.tensor(np.ones((8, 1), np.float32), requires_grad=True)]),
     "Muon is for 2-D hidden matrices; route vectors to AdamW/SGD"),
    (lambda: nn.Muon([cv.tensor(np.ones((4, 6), np.float32), requires_grad=True)], n_heads=4),
     "Muon: cols not divisible by n_heads"),
    (lambda: nn.Muon([cv.tensor(np.ones((4, 6), np.float32))], n_heads=0), "Muon: n_heads must be at least 1"),
    (lambda: nn.Muon([cv.tensor(np.ones((4, 6), np.float32))], n_heads=2).load_state_dict({}, "opt"),
     "Muon::load_state_dict: missing opt buf 0"),
    (lambda: nn.Muon([cv.tensor(np.ones((4, 6), np.float32))]).load_state_dict(
        {"opt.buf.0": np.ones((6, 4), np.float32)}, "opt"), "Muon::load_state_dict: shape mismatch at opt param 0"),
])
def test_muon_errors_are_the_librarys(make, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        make()


def test_muon_refuses_none():
    with pytest.raises(TypeError):
        nn.Muon([None])


# Schedules over any optimizer


@pytest.mark.parametrize("schedule", [lambda o: nn.CosineWarmupLR(o, 3, 10, min_lr=0.001),
                                      lambda o: nn.StepLR(o, 2, gamma=0.5)])
def test_schedules_drive_every_optimizer_alike(schedule):
    def params():
        return [cv.tensor(np.ones((2, 2), np.float32), requires_grad=True)]
    opts = [nn.AdamW(params(), lr=0.1), nn.SGD(params(), lr=0.1), nn.Muon(params(), lr=0.1)]
    schedules = [schedule(o) for o in opts]
    seen = set()
    for _ in range(12):
        for s in schedules:
            s.step()
        assert opts[0].lr == opts[1].lr == opts[2].lr
        seen.add(opts[0].lr)
    assert len(seen) > 2  # the schedule moved the rate (equal rates alone would pass if none did)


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
