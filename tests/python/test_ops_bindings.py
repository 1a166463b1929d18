"""How the ops submodule presents itself to Python: names, order, parameter kinds, defaults, conversions."""
import re

import numpy as np
import pytest

import _corvane as cv
from _corvane import ops

NAMES = ["matmul", "add", "sub", "mul", "add_bias", "gelu", "silu", "softmax", "mean", "scale", "transpose",
         "layernorm", "rmsnorm", "embedding", "cross_entropy", "dropout", "clip_grad_norm", "kimi_attention"]
# The rest of the library's operations, bound after the base set (tested in test_ops_library.py).
LIBRARY_NAMES = ["relu", "sigmoid", "add_scalar", "mul_row", "mul_col", "scale_", "relu_", "sigmoid_", "rms_row",
                 "slice_cols", "concat_cols", "linear", "fused_attention", "swa_attention", "fused_attention_heads",
                 "swa_attention_heads", "apply_rope", "attention_mask", "window_mask", "ssm_scan", "checkpoint"]
UNBOUND = ["softmax_row", "NoGrad", "grad_enabled", "live_variables"]
# Deliberate additions to the top-level module (with no_grad); still absent from ops.
TOP_LEVEL_ADDITIONS = {"grad_enabled", "live_variables"}


def var(shape=(2, 2), requires_grad=True):
    return cv.tensor(np.full(shape, 0.5, np.float32), requires_grad=requires_grad)


# A valid call of every op: its positional arguments and its keyword arguments.
CALLS = {
    "matmul": lambda: ([var(), var()], {}),
    "add": lambda: ([var(), var()], {}),
    "sub": lambda: ([var(), var()], {}),
    "mul": lambda: ([var(), var()], {}),
    "add_bias": lambda: ([var(), var((1, 2))], {}),
    "gelu": lambda: ([var()], {}),
    "silu": lambda: ([var()], {}),
    "softmax": lambda: ([var()], {}),
    "mean": lambda: ([var()], {}),
    "scale": lambda: ([var(), 2.0], {}),
    "transpose": lambda: ([var()], {}),
    "layernorm": lambda: ([var(), var((1, 2)), var((1, 2))], {}),
    "rmsnorm": lambda: ([var(), var((1, 2))], {}),
    "embedding": lambda: ([var(), [1, 0]], {}),
    "cross_entropy": lambda: ([var(), [1, 0]], {}),
    "dropout": lambda: ([var(), 0.5, 3], {}),
    "clip_grad_norm": lambda: ([[var()], 1.0], {}),
    "kimi_attention": lambda: ([var(), var(), var()], {}),
}

# Library parameter names of the positional-only ops: none of them may be passed by keyword.
POSITIONAL = {
    "matmul": ["a", "b"], "add": ["a", "b"], "sub": ["a", "b"], "mul": ["a", "b"], "add_bias": ["x", "bias"],
    "gelu": ["x"], "silu": ["x"], "softmax": ["x"], "mean": ["x"], "scale": ["x", "s"], "transpose": ["x"],
    "rmsnorm": ["x", "w"], "embedding": ["table", "ids"], "cross_entropy": ["logits", "targets"],
}
KEYWORDS = {
    "layernorm": ["x", "gamma", "beta"], "dropout": ["x", "p", "seed"], "clip_grad_norm": ["params", "max_norm"],
    "kimi_attention": ["q", "k", "v"],
}


def test_ops_are_defined_in_order():
    assert [n for n in vars(ops) if not n.startswith("__")] == NAMES + LIBRARY_NAMES


def test_submodule_docstring_and_import():
    import _corvane.ops as imported
    assert imported is ops
    assert ops.__doc__ == "differentiable op set (all gradchecked)"


@pytest.mark.parametrize("name", NAMES)
def test_ops_have_only_their_signature_as_doc(name):
    doc = getattr(ops, name).__doc__
    assert doc.startswith(name + "(") and doc.strip().count("\n") == 0


@pytest.mark.parametrize("name", UNBOUND)
def test_library_only_functions_are_not_bound(name):
    assert not hasattr(ops, name)
    assert hasattr(cv, name) == (name in TOP_LEVEL_ADDITIONS)


@pytest.mark.parametrize("name", NAMES)
def test_every_op_runs_with_its_listed_arguments(name):
    args, kwargs = CALLS[name]()
    result = getattr(ops, name)(*args, **kwargs)
    assert isinstance(result, float if name == "clip_grad_norm" else cv.Variable)


@pytest.mark.parametrize("name", POSITIONAL)
@pytest.mark.parametrize("style", ["library names", "generated names"])
def test_positional_ops_refuse_keywords(name, style):
    args, _ = CALLS[name]()
    keys = POSITIONAL[name] if style == "library names" else [f"arg{i}" for i in range(len(args))]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(ops, name)(**dict(zip(keys, args)))


@pytest.mark.parametrize("name", KEYWORDS)
def test_named_ops_accept_keywords(name):
    args, _ = CALLS[name]()
    result = getattr(ops, name)(**dict(zip(KEYWORDS[name], args)))
    assert isinstance(result, float if name == "clip_grad_norm" else cv.Variable)


def test_layernorm_by_keyword_uses_single_precision_1e_5():
    rng = np.random.default_rng(3)
    x, g, b = (cv.tensor(rng.standard_normal(s).astype(np.float32)) for s in [(3, 4), (1, 4), (1, 4)])
    x_small = cv.tensor(np.array([[0.0, 1e-3, -2e-3, 1e-3]], np.float32))  # variance ~ eps: eps shows
    for xx in (x, x_small):
        np.testing.assert_array_equal(ops.layernorm(x=xx, gamma=g, beta=b).data,
                                      ops.layernorm(xx, g, b, float(np.float32(1e-5))).data)
    assert not np.array_equal(ops.layernorm(x_small, g, b).data, ops.layernorm(x_small, g, b, 1e-4).data)


@pytest.mark.parametrize("name, pattern", [
    ("layernorm", r"eps: [^=]+= 9\.999999747378752e-06\)"),
    ("kimi_attention", r"causal: bool = True, seq_len: [^=]+= 0\)"),
])
def test_defaults_show_in_signature(name, pattern):
    assert re.search(pattern, getattr(ops, name).__doc__)


# (op, index of a Variable argument) for every handle parameter.
HANDLE_ARGS = [(n, i) for n, (args, _) in ((n, CALLS[n]()) for n in NAMES)
               for i, a in enumerate(args) if isinstance(a, cv.Variable)]


@pytest.mark.parametrize("name, index", HANDLE_ARGS)
def test_none_for_a_variable_raises_type_error(name, index):
    args, _ = CALLS[name]()
    args[index] = None
    with pytest.raises(TypeError):
        getattr(ops, name)(*args)


def test_none_in_clip_grad_norm_list_raises_type_error():
    with pytest.raises(TypeError):
        ops.clip_grad_norm([var(), None], 1.0)


@pytest.mark.parametrize("call", [
    lambda: ops.dropout(var(), 0.5),                      # seed has no default
    lambda: ops.dropout(var(), 0.5, -1),
    lambda: ops.dropout(var(), 0.5, 2**64),
    lambda: ops.dropout(var(), 0.5, 1.0),
    lambda: ops.dropout(var(), "0.5", 1),
    lambda: ops.embedding(var(), [2**31]),
    lambda: ops.embedding(var(), [-2**31 - 1]),
    lambda: ops.embedding(var(), [0.0]),
    lambda: ops.embedding(var(), "01"),
    lambda: ops.embedding(var(), 1),
    lambda: ops.cross_entropy(var(), b"\x00\x01"),
    lambda: ops.scale(var(), "2"),
    lambda: ops.scale(var()),
    lambda: ops.layernorm(var(), var((1, 2)), var((1, 2)), eps="1e-5"),
    lambda: ops.clip_grad_norm("ab", 1.0),
    lambda: ops.clip_grad_norm(var(), 1.0),
    lambda: ops.kimi_attention(var(), var(), var(), causal="yes"),
    lambda: ops.kimi_attention(var(), var(), var(), seq_len=-1),
    lambda: ops.kimi_attention(var(), var(), var(), seq_len=2.0),
    lambda: ops.matmul(var(), np.ones((2, 2), np.float32)),  # arrays are not Variables
    lambda: ops.mean(var(), var()),
])
def test_refused_conversions_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", [
    lambda: ops.dropout(var(), 0.5, 2**64 - 1),
    lambda: ops.dropout(var(), 0, np.uint64(7)),
    lambda: ops.embedding(var(), (1, 0, 1)),
    lambda: ops.embedding(var(), np.array([1, 0], np.int64)),
    lambda: ops.cross_entropy(var(), (0, 1)),
    lambda: ops.clip_grad_norm((var(), var()), 1),
    lambda: ops.kimi_attention(var(requires_grad=False), var(requires_grad=False), var(requires_grad=False),
                               None, np.int64(2)),  # None is false: the non-causal form
    lambda: ops.kimi_attention(var(), var(), var(), 1, 1),
])
def test_accepted_conversions(call):
    call()


def test_result_wrappers_are_reused_and_results_are_fresh():
    x = var()
    assert ops.dropout(x, 0.0, 1) is x
    y = ops.gelu(x)
    assert y is not x and ops.gelu(x) is not y
