"""The Variable class, tensor / backward / zero_grad and the NumPy conversions, with the sizes refused
before any copy or allocation."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _corvane as cv


# ---- tensor: what goes in becomes a row-major float32 [rows, cols] matrix ----

base = np.arange(12, dtype=np.float64).reshape(3, 4) / 7.0


@pytest.mark.parametrize(
    "given, expected",
    [
        (np.array([1.0, 2.0, 3.0], np.float32), np.array([[1.0, 2.0, 3.0]], np.float32)),
        (base, base.astype(np.float32)),
        (np.asfortranarray(base), base.astype(np.float32)),
        (base[:, ::2], base[:, ::2].astype(np.float32)),
        (base.T, base.T.astype(np.float32)),
        (base.astype(np.float32)[::2, 1:], base[::2, 1:].astype(np.float32)),
        (base.astype(">f4"), base.astype(np.float32)),
        ([[1, 2], [3, 4]], np.array([[1, 2], [3, 4]], np.float32)),
        ([0.1, 0.2], np.array([[0.1, 0.2]], np.float32)),
        (np.arange(6, dtype=np.int64).reshape(2, 3), np.arange(6, dtype=np.float32).reshape(2, 3)),
        (np.array([[True, False]]), np.array([[1.0, 0.0]], np.float32)),
    ],
    ids=["1-D", "float64", "fortran", "strided", "transposed-view", "float32-slice", "big-endian", "nested-list",
         "flat-list", "int64", "bool"],
)
def test_tensor_converts_to_row_major_float32(given, expected):
    v = cv.tensor(given)
    assert v.shape == expected.shape
    data = v.data
    assert data.dtype == np.float32 and data.ndim == 2 and data.flags.c_contiguous
    np.testing.assert_array_equal(data, expected)


def test_float64_values_are_rounded_to_float32():
    x = np.array([[1 / 3, 1e-50, 123456789.123]])
    np.testing.assert_array_equal(cv.tensor(x).data, x.astype(np.float32))


@pytest.mark.parametrize(
    "given, message",
    [
        (np.zeros((0,), np.float32), "Matrix dimensions cannot be zero"),
        (np.zeros((0, 3), np.float32), "Matrix dimensions cannot be zero"),
        (np.zeros((3, 0), np.float32), "Matrix dimensions cannot be zero"),
        ([], "Matrix dimensions cannot be zero"),
        (np.float32(2.0), "expected a 1-D or 2-D float32 array"),
        (3.5, "expected a 1-D or 2-D float32 array"),
        (np.zeros((2, 2, 2), np.float32), "expected a 1-D or 2-D float32 array"),
    ],
    ids=["empty-1d", "empty-rows", "empty-cols", "empty-list", "0-d", "python-float", "3-D"],
)
def test_tensor_refuses_shapes(given, message):
    with pytest.raises(RuntimeError) as err:
        cv.tensor(given)
    assert str(err.value) == message


@pytest.mark.parametrize("given", ["abc", [[1, 2], [3]], {"a": 1}, object()])
def test_tensor_of_unconvertible_values_is_a_type_error(given):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cv.tensor(given)


def test_crossings_copy():
    src = np.ones((2, 3), np.float32)
    v = cv.tensor(src)
    src[0, 0] = 5.0
    out = v.data
    out[1, 1] = 9.0
    np.testing.assert_array_equal(v.data, np.ones((2, 3), np.float32))
    assert not np.shares_memory(v.data, v.data)


# Sizes are checked before NumPy copies a broadcast array or the model fills its weights. The child runs
# with its address space capped at 2 GiB above what the imports take, so work before the refusal shows
# up as a failed allocation instead of the size message.
def test_sizes_are_refused_before_copying_or_allocating():
    script = textwrap.dedent("""
        import resource
        import numpy as np
        import _corvane as cv

        def used():
            for line in open("/proc/self/status"):
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
        cap = used() + (2 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

        def outcome(f):
            try:
                f()
            except Exception as e:
                return f"{type(e).__name__}: {e}"
            return "accepted"

        wide = cv.nn.GPT2Config()
        wide.vocab, wide.n_ctx, wide.d, wide.n_layers, wide.n_heads = 50257, 1024, 19000, 1, 1
        cases = [
            lambda: cv.tensor(np.broadcast_to(np.float32(1), (1, 10**9 + 1))),
            lambda: cv.tensor(np.broadcast_to(np.float32(1), (2**30, 2**30))),
            lambda: cv.tensor(np.broadcast_to(np.float32(1), (4, 2**20, 2**10))),
            lambda: cv.save_safetensors("/nonexistent/never.st", {"w": np.broadcast_to(np.float32(1), (10**9 + 1,))}),
            lambda: cv.nn.GPT2(wide, 0),
        ]
        for case in cases:
            print(outcome(case))
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    too_large = "RuntimeError: Matrix dimensions too large - exceeds maximum allowed size"
    assert r.stdout.splitlines()[-5:] == [
        too_large, too_large, "RuntimeError: expected a 1-D or 2-D float32 array", too_large, too_large]


# ---- Variable ----

def test_repr_and_shape():
    assert repr(cv.tensor(np.zeros((2, 3), np.float32))) == "<Variable [2, 3] requires_grad=False>"
    assert repr(cv.tensor(np.zeros((4, 16), np.float32), requires_grad=True)) == "<Variable [4, 16] requires_grad=True>"
    shape = cv.tensor(np.zeros(5, np.float32)).shape
    assert shape == (1, 5) and type(shape) is tuple and all(type(n) is int for n in shape)


@pytest.mark.parametrize("flag, expected", [(True, True), (False, False), (1, True), (0, False), (None, False),
                                            (np.bool_(True), True), (2.5, True)])
def test_requires_grad_accepts_truth_values(flag, expected):
    assert cv.tensor(np.ones(2, np.float32), requires_grad=flag).requires_grad is expected


def test_requires_grad_refuses_strings():
    with pytest.raises(TypeError):
        cv.tensor(np.ones(2, np.float32), requires_grad="yes")


def test_tensor_takes_keywords():
    v = cv.tensor(array=np.ones((1, 1), np.float32), requires_grad=True)
    assert v.requires_grad


@pytest.mark.parametrize("attr, value", [("requires_grad", True), ("data", None), ("grad", None), ("shape", (1, 1)),
                                         ("anything_new", 1)])
def test_attributes_are_read_only(attr, value):
    v = cv.tensor(np.ones((1, 1), np.float32))
    with pytest.raises(AttributeError):
        setattr(v, attr, value)
    assert v.requires_grad is False


def test_variable_has_no_constructor():
    with pytest.raises(TypeError) as err:
        cv.Variable()
    assert str(err.value) == "_corvane.Variable: No constructor defined!"


def test_variables_compare_and_hash_by_identity():
    a = cv.tensor(np.ones(2, np.float32))
    b = cv.tensor(np.ones(2, np.float32))
    assert a == a and a != b
    assert len({a, b, a}) == 2


# ---- backward, grad, zero_grad ----

def test_grad_before_backward_raises():
    v = cv.tensor(np.ones((1, 1), np.float32), requires_grad=True)
    with pytest.raises(RuntimeError) as err:
        v.grad
    assert str(err.value) == "grad not populated; call backward()"


def test_backward_on_a_scalar_leaf_seeds_one_and_accumulates():
    v = cv.tensor(np.full((1, 1), 3.0, np.float32), requires_grad=True)
    cv.backward(v)
    g = v.grad
    assert g.dtype == np.float32 and g.shape == (1, 1)
    np.testing.assert_array_equal(g, [[1.0]])
    cv.backward(v)
    np.testing.assert_array_equal(v.grad, [[2.0]])
    g[0, 0] = 100.0
    np.testing.assert_array_equal(v.grad, [[2.0]])


@pytest.mark.parametrize("shape", [(1, 3), (3, 1), (2, 2)])
def test_backward_root_must_be_one_by_one(shape):
    v = cv.tensor(np.ones(shape, np.float32), requires_grad=True)
    with pytest.raises(RuntimeError) as err:
        cv.backward(v)
    assert str(err.value) == "backward: root must be a [1,1] scalar (compose with mean/sum)"
    with pytest.raises(RuntimeError, match="grad not populated"):
        v.grad


def test_backward_root_is_positional_only():
    v = cv.tensor(np.ones((1, 1), np.float32))
    with pytest.raises(TypeError):
        cv.backward(root=v)


@pytest.mark.parametrize("container", [list, tuple])
def test_zero_grad_clears_allocated_gradients(container):
    a = cv.tensor(np.ones((1, 1), np.float32), requires_grad=True)
    never = cv.tensor(np.ones((1, 1), np.float32), requires_grad=True)
    cv.backward(a)
    cv.zero_grad(container([a, never]))
    np.testing.assert_array_equal(a.grad, [[0.0]])
    np.testing.assert_array_equal(a.data, [[1.0]])
    with pytest.raises(RuntimeError, match="grad not populated"):
        never.grad
    cv.zero_grad([])


@pytest.mark.parametrize("given", ["ab", b"ab", 3])
def test_zero_grad_refuses_non_sequences_and_strings(given):
    with pytest.raises(TypeError):
        cv.zero_grad(given)


@pytest.mark.parametrize(
    "call",
    [
        lambda v: cv.backward(None),
        lambda v: cv.zero_grad([None]),
        lambda v: cv.zero_grad([v, None]),
        lambda v: cv.zero_grad((None,)),
    ],
    ids=["backward-None", "zero_grad-None-item", "zero_grad-None-after-variable", "zero_grad-None-in-tuple"],
)
def test_none_where_a_variable_is_expected_is_a_type_error(call):
    v = cv.tensor(np.ones((1, 1), np.float32), requires_grad=True)
    cv.backward(v)
    with pytest.raises(TypeError):
        call(v)
    np.testing.assert_array_equal(v.grad, [[1.0]])  # nothing ran
