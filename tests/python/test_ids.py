"""Token ids and positions from Python: every call that takes them (ops.embedding, ops.cross_entropy,
ops.apply_rope, nn.Embedding, nn.GPT2, KVCache) accepts integers of any width with the list's result and
refuses floats, bools and objects with a TypeError naming the argument."""
import numpy as np
import pytest
import torch

import _corvane as cv
from _corvane import nn


def small_gpt():
    c = nn.GPT2Config()
    c.vocab, c.n_ctx, c.d, c.n_layers, c.n_heads = 8, 8, 4, 1, 2
    return nn.GPT2(c, 0)


TABLE = cv.tensor(np.arange(32, dtype=np.float32).reshape(8, 4))
LOGITS = cv.tensor(np.linspace(-1, 1, 32, dtype=np.float32).reshape(4, 8))

QKV = cv.tensor(np.linspace(-1, 1, 24, dtype=np.float32).reshape(2, 12))

# (what the message names, the call taking the ids, how many ids it wants)
ID_TAKERS = [
    ("embedding: ids", lambda ids: cv.ops.embedding(TABLE, ids), 2),
    ("cross_entropy: targets", lambda ids: cv.ops.cross_entropy(LOGITS, ids), 4),
    ("GPT2: ids", lambda ids, model=small_gpt(): model(ids, 0), 2),
    ("Embedding: ids", lambda ids, layer=nn.Embedding(8, 4, 0): layer(ids), 2),
    ("apply_rope: positions", lambda ids: cv.ops.apply_rope(QKV, ids, 10000.0, 2), 2),
    ("KVCache.prefill: ids", lambda ids, cache=cv.KVCache(small_gpt()): cache.prefill(ids), 2),
]


def values(result):
    """A Variable's data, or the array a call returned."""
    return getattr(result, "data", result)


def ids_of(n, dtype):
    return (np.arange(n) % 2 + 1).astype(dtype)


@pytest.mark.parametrize("what, take, n", ID_TAKERS, ids=[t[0] for t in ID_TAKERS])
@pytest.mark.parametrize("dtype, shown", [
    (np.float32, "float32"), (np.float64, "float64"), (np.float16, "float16"), (np.bool_, "bool"),
    (object, "object"),
])
def test_ids_in_a_float_bool_or_object_array_are_refused(what, take, n, dtype, shown):
    """float32 ids [1.9, 2.7] used to select rows 1 and 2."""
    ids = (ids_of(n, np.float64) + 0.9 if dtype in (np.float32, np.float64, np.float16) else ids_of(n, np.int64))
    ids = ids.astype(dtype)
    with pytest.raises(TypeError) as e:
        take(ids)
    assert str(e.value) == f"{what} must be integers, got a {shown} array"


@pytest.mark.parametrize("what, take, n", ID_TAKERS, ids=[t[0] for t in ID_TAKERS])
@pytest.mark.parametrize("item, shown", [(np.float32(1.0), "float32"), (1.0, "float"), (True, "bool"),
                                         (np.bool_(True), "bool"), (torch.tensor(1.0), "Tensor")])
def test_float_or_bool_items_in_a_list_are_refused(what, take, n, item, shown):
    ids = [1] * (n - 1) + [item]
    with pytest.raises(TypeError) as e:
        take(ids)
    assert str(e.value) == f"{what} must be integers, got an item of type {shown}"


@pytest.mark.parametrize("what, take, n", ID_TAKERS, ids=[t[0] for t in ID_TAKERS])
def test_integer_arrays_of_any_width_give_the_list_result(what, take, n):
    expected = values(take(ids_of(n, np.int64).tolist()))
    for dtype in (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64):
        np.testing.assert_array_equal(values(take(ids_of(n, dtype))), expected, err_msg=str(dtype))
    np.testing.assert_array_equal(values(take([np.int16(i) for i in ids_of(n, np.int64)])), expected)


@pytest.mark.parametrize("what, take, n", ID_TAKERS, ids=[t[0] for t in ID_TAKERS])
def test_integer_ids_beyond_32_bits_still_fail_conversion(what, take, n):
    for ids in (np.full(n, 2**31, np.int64), np.full(n, 2**63, np.uint64)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            take(ids)


def test_the_cache_step_takes_one_integer_id():
    """A float or bool id used to be truncated to a token; one beyond 32 bits did not convert."""
    def stepped(i):
        cache = cv.KVCache(small_gpt())
        cache.prefill([1, 2])
        return cache.step(i)

    for item, shown in [(1.0, "float"), (np.float32(3.7), "float32"), (True, "bool"), (np.bool_(True), "bool")]:
        with pytest.raises(TypeError) as e:
            stepped(item)
        assert str(e.value) == f"KVCache.step: id must be integers, got an item of type {shown}"
    with pytest.raises(TypeError) as e:
        stepped(2**40)
    assert str(e.value) == f"KVCache.step: id must fit in 32 bits, got {2**40}"
    for item in (np.int8(3), np.uint64(3), torch.tensor(3)):
        np.testing.assert_array_equal(stepped(item), stepped(3), err_msg=repr(item))
