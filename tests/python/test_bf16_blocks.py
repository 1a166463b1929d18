"""Training with bfloat16 products: a block's attention and MLP branches are one node each, which keeps
less for the backward. Their gradients against PyTorch in float64, their forward against the separate
operations, retained graphs, checkpointed blocks, and the bytes a recorded graph holds."""
import ctypes
import ctypes.util

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import _corvane as cv
from test_gpt2 import config, reference_logits, scramble


def batch(c, rows, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(0, c.vocab, rows).tolist(), rng.integers(0, c.vocab, rows).tolist()


def loss_of(model, ids, targets, seq_len):
    return cv.ops.cross_entropy(model(ids, seq_len), targets)


@pytest.mark.parametrize("d, n_heads, seq_len, sequences", [
    (16, 4, 8, 3),    # widths below one 32-wide block of the products
    (48, 4, 64, 10),  # 640 rows: the MLP's backward takes the hidden layer in slices of 512 rows
    (32, 4, 20, 50),  # 1000 rows: attention slices of 500 rows, not whole blocks of 32
])
def test_block_gradients_in_bf16_mode_match_torch_float64(assert_close, d, n_heads, seq_len, sequences):
    c = config(vocab=16, n_ctx=seq_len, d=d, n_layers=2, n_heads=n_heads)
    model = cv.nn.GPT2(c, seed=5)
    scramble(model)
    params = model.parameters()
    cv.zero_grad(params)
    ids, targets = batch(c, seq_len * sequences)
    with cv.matmul_precision("bfloat16"):
        logits = model(ids, seq_len)
        cv.backward(cv.ops.cross_entropy(logits, targets), retain_graph=False)

    W = {k: torch.tensor(v, dtype=torch.float64, requires_grad=True) for k, v in model.state_dict().items()}
    ref = reference_logits(W, ids, seq_len, c)
    assert_close(logits.data, ref, 2e-2, "logits")
    F.cross_entropy(ref, torch.tensor(targets)).backward()
    for (key, p) in model.named_parameters():
        assert_close(p.grad, W[key].grad, 2e-2, key)


@pytest.mark.parametrize("seq_len, rows", [
    (64, 640),   # slices of 512 rows and 128
    (20, 1000),  # attention slices of 500 rows, which do not end on a block of 32
    (50, 1100),  # the last attention slice's block of 32 rows would run past the rounded rows
])
def test_recorded_forward_is_the_separate_operations_bit_for_bit(seq_len, rows):
    c = config(vocab=16, n_ctx=seq_len, d=48, n_layers=2, n_heads=4)
    model = cv.nn.GPT2(c, seed=2)
    ids, _ = batch(c, rows)
    with cv.matmul_precision("bfloat16"):
        recorded = model(ids, seq_len)
        with cv.no_grad():
            plain = model(ids, seq_len)  # no graph: one node per operation
    assert recorded.requires_grad
    np.testing.assert_array_equal(recorded.data, plain.data)


N_CTX = 16


def block_grads(model, precision, passes, checkpoint=False, retain_last=False):
    """Gradients of the blocks' parameters after `passes` backward passes over one recorded graph (of
    640 rows: the branches take them in two slices)."""
    ids, targets = batch(config(vocab=16), 40 * N_CTX, seed=1)
    model.checkpoint_blocks = checkpoint
    cv.zero_grad(model.parameters())
    with cv.matmul_precision(precision):
        loss = loss_of(model, ids, targets, N_CTX)
        for k in range(passes):
            cv.backward(loss, retain_graph=retain_last or k + 1 < passes)
    # The blocks' parameters: the tied output product takes another form in bfloat16 mode.
    return {k: p.grad for k, p in model.named_parameters() if k.startswith("h.")}


@pytest.fixture
def gpt():
    c = config(vocab=16, n_ctx=N_CTX, d=32, n_layers=2, n_heads=4)
    model = cv.nn.GPT2(c, seed=7)
    scramble(model)
    return model


def test_retained_graph_passes_sum_as_the_separate_operations_do(gpt, assert_close):
    # A retained graph's every node keeps its gradient summed over passes and pushes that sum: the
    # float32 graph of separate operations is the reference for the branch nodes' second pass.
    want = block_grads(gpt, "float32", 2)
    got = block_grads(gpt, "bfloat16", 2)
    once = block_grads(gpt, "bfloat16", 1)
    for key in want:
        assert_close(got[key], want[key], 3e-2, key)
        assert not np.allclose(got[key], 2 * once[key], rtol=0.1), key  # not simply twice one pass


def test_releasing_and_retaining_one_pass_give_the_same_bits(gpt):
    released = block_grads(gpt, "bfloat16", 1)
    retained = block_grads(gpt, "bfloat16", 1, retain_last=True)
    for key in released:
        np.testing.assert_array_equal(retained[key], released[key], err_msg=key)


def test_checkpointed_blocks_give_the_same_bits(gpt):
    plain = block_grads(gpt, "bfloat16", 1)
    checkpointed = block_grads(gpt, "bfloat16", 1, checkpoint=True)
    for key in plain:
        np.testing.assert_array_equal(checkpointed[key], plain[key], err_msg=key)


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_bytes_in_use():
    """Bytes the C allocator has handed out and not taken back (glibc's mallinfo2)."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    if not hasattr(libc, "mallinfo2"):
        pytest.skip("the C library has no mallinfo2")
    libc.mallinfo2.restype = _MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def test_bf16_graph_holds_about_half_the_float32_graphs_bytes():
    # The bench step's shape at a quarter of its width and rows: what a recorded forward holds until
    # its backward, measured as heap bytes in use (deterministic, unlike resident memory).
    c = config(vocab=64, n_ctx=128, d=96, n_layers=4, n_heads=3)
    model = cv.nn.GPT2(c, seed=1)
    ids, targets = batch(c, 4 * 128)

    def held(precision):
        with cv.matmul_precision(precision):
            cv.backward(loss_of(model, ids, targets, 128))  # first use: scratch buffers, packed copies
            before = heap_bytes_in_use()
            loss = loss_of(model, ids, targets, 128)
            kept = heap_bytes_in_use() - before
            cv.backward(loss, retain_graph=False)
        return kept

    f32, bf16 = held("float32"), held("bfloat16")
    # Per block the float32 graph keeps the room of 16 values of [rows, d] (x, two layer-norm outputs,
    # q|k|v, the heads' result, the attention branch's result, h and the GELU's output); the branch nodes
    # that of 8 (x, the attention branch's result, h, and q|k|v and the heads' result in bfloat16).
    assert bf16 < 0.6 * f32, (bf16, f32)
