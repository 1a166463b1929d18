"""backward(root, retain_graph=False): the same leaf gradients as the retaining pass, the graph freed
as the pass goes, and a clear refusal of any later pass through what it freed."""
import os

import numpy as np
import pytest
import torch

import _corvane as cv

RELEASED = "backward: graph was released by an earlier backward(retain_graph=False)"


def tiny_gpt(seed=3, checkpoint=False):
    config = cv.nn.GPT2Config()
    config.vocab, config.n_ctx, config.d, config.n_layers, config.n_heads = 40, 16, 24, 2, 3
    model = cv.nn.GPT2(config, seed=seed)
    if checkpoint:
        model.checkpoint_blocks = True
    return model


IDS = [(7 * i + 3) % 40 for i in range(32)]
TARGETS = IDS[1:] + IDS[:1]


@pytest.mark.parametrize("checkpoint", [False, True], ids=["plain", "checkpoint_blocks"])
def test_leaf_gradients_are_the_same_bits_in_both_modes(checkpoint):
    kept, released = tiny_gpt(checkpoint=checkpoint), tiny_gpt(checkpoint=checkpoint)
    cv.backward(cv.ops.cross_entropy(kept(IDS, 16), TARGETS))
    cv.backward(cv.ops.cross_entropy(released(IDS, 16), TARGETS), retain_graph=False)
    for a, b in zip(kept.parameters(), released.parameters()):
        np.testing.assert_array_equal(a.grad, b.grad)


def test_a_step_leaves_no_graph_behind():
    model = tiny_gpt()
    opt = cv.nn.AdamW(model.parameters(), lr=1e-3)
    baseline = cv.live_variables()
    for _ in range(3):
        opt.zero_grad()
        loss = cv.ops.cross_entropy(model(IDS, 16), TARGETS)
        cv.backward(loss, retain_graph=False)
        opt.step()
        assert cv.live_variables() == baseline + 1  # the loss node the caller still holds
        del loss
        assert cv.live_variables() == baseline


def test_values_the_caller_holds_stay_readable_and_interior_gradients_go():
    x = cv.tensor(np.array([[1.0, -2.0, 3.0]], np.float32), requires_grad=True)
    h = cv.ops.gelu(x)
    loss = cv.ops.mean(h)
    cv.backward(loss, retain_graph=False)
    np.testing.assert_allclose(h.data, torch.nn.functional.gelu(torch.tensor([[1.0, -2.0, 3.0]]),
                                                                approximate="tanh").numpy(), rtol=1e-6)
    with pytest.raises(RuntimeError, match="grad not populated"):
        h.grad
    assert x.grad.shape == (1, 3)


# The shared interior h = X * W of the two-root cases (exact in float32).
X = [[0.5, -1.0], [2.0, 0.25]]
W = [[1.5, -0.5], [0.75, 2.0]]


def torch_shared_interior():
    """w (requiring grad) and h = x * w, in float64."""
    tx = torch.tensor(X, dtype=torch.float64)
    tw = torch.tensor(W, dtype=torch.float64, requires_grad=True)
    return tw, tx * tw


def two_losses(retain_first):
    """backward(mean(h)) then backward(mean(h * h)) over a shared h = x * w."""
    w = cv.tensor(np.array(W, np.float32), requires_grad=True)
    h = cv.ops.mul(cv.tensor(np.array(X, np.float32)), w)
    cv.backward(cv.ops.mean(h), retain_graph=retain_first)
    return w, h


def test_the_shared_interior_trap_is_refused_in_releasing_mode():
    # PyTorch refuses the second pass when the first freed the graph; so do we, with the first
    # pass's gradients untouched.
    tw, th = torch_shared_interior()
    th.mean().backward()
    with pytest.raises(RuntimeError):
        (th * th).mean().backward()

    w, h = two_losses(retain_first=False)
    np.testing.assert_allclose(w.grad, tw.grad.numpy(), rtol=1e-6)
    with pytest.raises(RuntimeError) as err:
        cv.backward(cv.ops.mean(cv.ops.mul(h, h)), retain_graph=False)
    assert str(err.value) == RELEASED
    np.testing.assert_allclose(w.grad, tw.grad.numpy(), rtol=1e-6)


def test_after_a_retained_pass_a_second_root_repushes_the_shared_interior_gradient():
    # The retaining engine's documented trap, which the README warns about: h still holds the first
    # pass's gradient, so the second pass pushes it into w again. Exactly: PyTorch's sum of both
    # passes plus the first pass once more.
    tw, th = torch_shared_interior()
    th.mean().backward(retain_graph=True)
    first = tw.grad.clone()
    (th * th).mean().backward()
    w, h = two_losses(retain_first=True)
    cv.backward(cv.ops.mean(cv.ops.mul(h, h)), retain_graph=False)
    np.testing.assert_allclose(w.grad, (tw.grad + first).numpy(), rtol=1e-6)


@pytest.mark.parametrize("retain", [True, False])
def test_any_later_pass_over_a_released_root_is_refused(retain):
    x = cv.tensor(np.ones((2, 2), np.float32), requires_grad=True)
    loss = cv.ops.mean(cv.ops.gelu(x))
    cv.backward(loss, retain_graph=False)
    before = x.grad.copy()
    with pytest.raises(RuntimeError) as err:
        cv.backward(loss, retain_graph=retain)
    assert str(err.value) == RELEASED
    np.testing.assert_array_equal(x.grad, before)


def test_retain_graph_defaults_to_true_and_root_stays_positional():
    x = cv.tensor(np.ones((1, 1), np.float32), requires_grad=True)
    loss = cv.ops.mean(cv.ops.gelu(x))
    cv.backward(loss)
    cv.backward(loss, True)
    with pytest.raises(TypeError):
        cv.backward(root=loss)


def _leaves(rng, *shapes):
    return [cv.tensor(rng.standard_normal(s).astype(np.float32), requires_grad=True) for s in shapes]


# Operations whose backward rebuilds what the forward did not keep: layernorm its x̂ (from the row
# mean and rstd), attention every (head, sequence block)'s probabilities; and gelu, whose releasing
# backward writes its gradient over its G. Each case: leaf shapes and the operation.
REBUILDING = {
    "gelu": ([(33, 20)], lambda x: cv.ops.gelu(x)),
    "layernorm": ([(70, 48), (1, 48), (1, 48)], lambda x, g, b: cv.ops.layernorm(x, g, b, 1e-5)),
    "fused_attention causal blocks": ([(48, 8), (48, 8), (48, 6)],
                                      lambda q, k, v: cv.ops.fused_attention(q, k, v, 0.3, 16, True)),
    "fused_attention one sequence": ([(21, 8), (21, 8), (21, 6)],
                                     lambda q, k, v: cv.ops.fused_attention(q, k, v, 0.3, 0, False)),
    "swa_attention": ([(42, 8), (42, 8), (42, 6)],
                      lambda q, k, v: cv.ops.swa_attention(q, k, v, 0.3, 3, 2, 14)),
    "fused_attention_heads": ([(64, 36)], lambda qkv: cv.ops.fused_attention_heads(qkv, 3, 0.3, 32, True)),
    "swa_attention_heads": ([(64, 36)], lambda qkv: cv.ops.swa_attention_heads(qkv, 3, 0.3, 4, 1, 16)),
}


@pytest.mark.parametrize("name", list(REBUILDING))
def test_rebuilt_intermediates_give_the_same_bits_in_both_modes(name):
    shapes, op = REBUILDING[name]
    grads = {}
    for retain in (True, False):
        rng = np.random.default_rng(11)
        leaves = _leaves(rng, *shapes)
        y = op(*leaves)
        weights = cv.tensor(rng.standard_normal(y.data.shape).astype(np.float32))
        cv.backward(cv.ops.mean(cv.ops.mul(y, weights)), retain_graph=retain)
        grads[retain] = [leaf.grad for leaf in leaves]
    for kept, released in zip(grads[True], grads[False]):
        np.testing.assert_array_equal(kept, released)


def test_rebuilt_intermediates_match_torch_float64():
    # layernorm into causal heads, both rebuilt in the backward, against PyTorch in float64.
    rng = np.random.default_rng(4)
    x, g, b = (rng.standard_normal(s) for s in [(32, 12), (1, 12), (1, 12)])
    w = rng.standard_normal((12, 36))
    cx, cg, cb = (cv.tensor(a.astype(np.float32), requires_grad=True) for a in (x, g, b))
    cw = cv.tensor(w.astype(np.float32), requires_grad=True)
    y = cv.ops.fused_attention_heads(cv.ops.matmul(cv.ops.layernorm(cx, cg, cb, 1e-5), cw), 2, 0.4, 16, True)
    cv.backward(cv.ops.mean(cv.ops.mul(y, y)), retain_graph=False)

    tx, tg, tb, tw = (torch.tensor(a, requires_grad=True) for a in (x, g, b, w))
    qkv = torch.nn.functional.layer_norm(tx, (12,), tg[0], tb[0], 1e-5) @ tw
    q, k, v = qkv.view(2, 16, 3, 2, 6).permute(2, 0, 3, 1, 4)
    mask = torch.ones(16, 16, dtype=torch.bool).tril()
    p = torch.softmax((q @ k.transpose(-1, -2) * 0.4).masked_fill(~mask, float("-inf")), dim=-1)
    ty = (p @ v).transpose(1, 2).reshape(32, 12)
    (ty * ty).mean().backward()
    np.testing.assert_allclose(y.data, ty.detach().numpy(), rtol=1e-4, atol=1e-5)
    for c, t in ((cx, tx), (cg, tg), (cb, tb), (cw, tw)):
        np.testing.assert_allclose(c.grad, t.grad.numpy(), rtol=1e-3, atol=1e-5)


def test_resident_memory_returns_to_its_baseline_after_a_step():
    # After two warm-up steps (optimizer state, per-thread scratch) a step leaves nothing behind: the
    # process's resident memory after it is what it was before, while the step's own graph is tens of MiB.
    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    config = cv.nn.GPT2Config()
    config.vocab, config.n_ctx, config.d, config.n_layers, config.n_heads = 128, 128, 128, 2, 4
    model = cv.nn.GPT2(config, seed=1)
    opt = cv.nn.AdamW(model.parameters(), lr=1e-3)
    ids = [(7 * i + 3) % 128 for i in range(512)]
    growth = []
    # A team fitted to a busy machine may grow in a later step, and its new thread's scratch with it.
    cv._set_team_fitting(False)
    try:
        for _ in range(5):
            before = rss()
            opt.zero_grad()
            loss = cv.ops.cross_entropy(model(ids, 128), ids[1:] + ids[:1])
            cv.backward(loss, retain_graph=False)
            opt.step()
            del loss
            growth.append(rss() - before)
    finally:
        cv._set_team_fitting(True)
    assert max(growth[2:]) <= 1 << 20, growth
