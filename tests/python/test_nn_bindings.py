"""The nn submodule as Python sees it: classes and their bases, constructors, defaults and conversions,
ownership, Module's methods and GPT2Config."""
import gc
import re

import numpy as np
import pytest

import _corvane as cv
from _corvane import nn

F32_EPS = float(np.float32(1e-5))
CLASSES = ["Module", "Linear", "LayerNorm", "Dropout", "CausalSelfAttention", "KimiLinearAttention", "GPT2Config",
           "GPT2", "SGD", "AdamW", "CosineWarmupLR", "StepLR"]
LAYERS = ["Linear", "LayerNorm", "Dropout", "CausalSelfAttention", "KimiLinearAttention", "GPT2"]
# The rest of the library, bound after the base set (its layers tested in test_layers.py).
LIBRARY_CLASSES = ["Embedding", "MLP", "Block", "SlidingWindowAttention", "AttnResStack", "Muon", "ParamGroup"]


def var(a, requires_grad=False):
    return cv.tensor(np.asarray(a, np.float32), requires_grad=requires_grad)


def tiny_config(vocab=16, n_ctx=4, d=8, n_layers=2, n_heads=2):
    c = nn.GPT2Config()
    c.vocab, c.n_ctx, c.d, c.n_layers, c.n_heads = vocab, n_ctx, d, n_layers, n_heads
    return c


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
