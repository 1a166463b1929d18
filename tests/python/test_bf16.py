"""bfloat16 products: the precision switch and its context, the kernel families against a float64
product of the rounded operands, gradients of every operation in bfloat16 mode against PyTorch in
float64, the recorded precision of a graph, and the packed weight copies kept on parameters."""
import threading

import numpy as np
import pytest
import torch

import _corvane as cv
import corvane
from _corvane import ops
from test_ops_library import CASES as LIBRARY_CASES
from reference_attention import torch_attention, visible

FAMILIES = ["portable", "avx512_bf16", "amx"]


def bf16_round(a):
    """a rounded to the nearest bfloat16 (ties to even), as float64."""
    bits = np.asarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16) << 16
    return rounded.astype(np.uint32).view(np.float32).astype(np.float64)


@pytest.fixture
def family():
    """family(name): forces a bfloat16 kernel family (skips when the machine cannot run it)."""
    def force(name):
        if cv._force_bf16_kernel_family(name) != name:
            pytest.skip(f"this machine does not run the {name} kernels")
    yield force
    cv._force_bf16_kernel_family("auto")


@pytest.fixture
def bf16():
    with cv.matmul_precision("bfloat16"):
        yield


def test_switch_defaults_to_float32_and_is_process_wide():
    assert corvane.get_matmul_precision() == "float32"
    corvane.set_matmul_precision("bfloat16")
    try:
        assert corvane.get_matmul_precision() == "bfloat16"
        seen = []
        t = threading.Thread(target=lambda: seen.append(cv.get_matmul_precision()))
        t.start()
        t.join()
        assert seen == ["bfloat16"]
    finally:
        corvane.set_matmul_precision("float32")
    assert corvane.get_matmul_precision() == "float32"


def test_context_is_thread_local_nests_and_restores_on_exceptions():
    seen = []
    with corvane.matmul_precision("bfloat16"):
        assert cv.get_matmul_precision() == "bfloat16"
        t = threading.Thread(target=lambda: seen.append(cv.get_matmul_precision()))
        t.start()
        t.join()
        with corvane.matmul_precision("float32"):
            assert cv.get_matmul_precision() == "float32"
        assert cv.get_matmul_precision() == "bfloat16"
        with pytest.raises(KeyError):
            with corvane.matmul_precision("float32"):
                raise KeyError("inside")
        assert cv.get_matmul_precision() == "bfloat16"
    assert seen == ["float32"]
    assert cv.get_matmul_precision() == "float32"
    # The context wins over the process-wide setting on its thread.
    with corvane.matmul_precision("float32"):
        corvane.set_matmul_precision("bfloat16")
        try:
            assert cv.get_matmul_precision() == "float32"
        finally:
            corvane.set_matmul_precision("float32")


@pytest.mark.parametrize("call", [lambda: cv.set_matmul_precision("fp16"), lambda: cv.matmul_precision("fp16")])
def test_unknown_precision_is_a_value_error_naming_it(call):
    with pytest.raises(ValueError, match="unknown precision 'fp16'"):
        call()
    assert cv.get_matmul_precision() == "float32"


def test_kernel_family_query_and_forced_amx_refusal_falls_back():
    assert cv.bf16_kernel_family() in FAMILIES
    cv._simulate_amx_refusal(True)
    try:
        assert cv._force_bf16_kernel_family("amx") in ("avx512_bf16", "portable")
        assert cv.bf16_kernel_family() != "amx"
        a = np.ones((40, 50), np.float32)
        with cv.matmul_precision("bfloat16"):
            out = ops.matmul(cv.tensor(a), cv.tensor(a.T.copy())).data
        np.testing.assert_array_equal(out, np.full((40, 40), 50.0, np.float32))
    finally:
        cv._simulate_amx_refusal(False)
        cv._force_bf16_kernel_family("auto")
    assert cv._force_bf16_kernel_family("portable") == "portable"
    cv._force_bf16_kernel_family("auto")


SHAPES = [(1, 1, 1), (3, 5, 7), (1, 300, 200), (17, 33, 31), (64, 100, 129), (130, 70, 257), (300, 96, 64)]


def summation_tolerance(a, b):
    """float32 summation error bound of the rounded product: (K + 2) units of 2^-24 of sum |a||b|."""
    return (a.shape[1] + 2) * 2.0 ** -24 * (np.abs(a) @ np.abs(b)) + 1e-30


@pytest.mark.parametrize("name", FAMILIES)
def test_products_match_float64_product_of_rounded_operands(name, family, rng):
    family(name)
    for m, n, k in SHAPES:
        a = rng.standard_normal((m, k)).astype(np.float32)
        w = rng.standard_normal((k, n)).astype(np.float32)
        bias = rng.standard_normal((1, n)).astype(np.float32)
        ra, rw = bf16_round(a), bf16_round(w)
        ref, tol = ra @ rw, summation_tolerance(ra, rw)
        with cv.matmul_precision("bfloat16"):
            x = cv.tensor(a)
            plain = ops.matmul(x, cv.tensor(w)).data
            # A parameter goes through its packed copy, the transposed form through ops.transpose.
            weight = cv.tensor(w, requires_grad=True)
            cached = ops.matmul(x, weight).data
            twice = ops.matmul(x, weight).data
            lin = ops.linear(x, weight, cv.tensor(bias)).data
            transposed = ops.matmul(ops.transpose(cv.tensor(a.T.copy())), ops.transpose(cv.tensor(w.T.copy()))).data
        for out in (plain, cached, twice, transposed):
            assert np.all(np.abs(out - ref) <= tol), (m, n, k)
        assert np.all(np.abs(lin - (ref + bias)) <= tol + 2.0 ** -23 * np.abs(ref + bias))
        np.testing.assert_array_equal(cached, twice)


def test_float32_results_are_unchanged_by_the_mode(rng):
    a = rng.standard_normal((70, 90)).astype(np.float32)
    w = rng.standard_normal((90, 50)).astype(np.float32)
    before = ops.matmul(cv.tensor(a), cv.tensor(w)).data
    with cv.matmul_precision("bfloat16"):
        during = ops.matmul(cv.tensor(a), cv.tensor(w)).data
    after = ops.matmul(cv.tensor(a), cv.tensor(w)).data
    np.testing.assert_array_equal(before, after)
    assert not np.array_equal(before, during)


# Products large enough for the packed kernels: name: (corvane function, torch function, input shapes).
PRODUCT_CASES = {
    "matmul": (ops.matmul, lambda a, b: a @ b, [(70, 90), (90, 50)]),
    "linear": (ops.linear, lambda x, w, b: x @ w + b, [(64, 48), (48, 80), (1, 80)]),
    "transpose product": (lambda a, b: ops.matmul(a, ops.transpose(b)), lambda a, b: a @ b.T, [(40, 64), (72, 64)]),
    "fused_attention causal": (lambda q, k, v: ops.fused_attention(q, k, v, 0.25, 40, True),
                               lambda q, k, v: torch_attention(q, k, v, 0.25, visible(80, 40, True)),
                               [(80, 16), (80, 16), (80, 24)]),
    "fused_attention full": (lambda q, k, v: ops.fused_attention(q, k, v, 0.25, 0, False),
                             lambda q, k, v: torch_attention(q, k, v, 0.25, visible(50, 0, False)),
                             [(50, 32), (50, 32), (50, 16)]),
}
CASES = {**LIBRARY_CASES, **PRODUCT_CASES}


@pytest.mark.parametrize("name", CASES)
def test_gradients_in_bf16_mode_against_torch_float64(name, rng, torch_check, bf16):
    cv_fn, torch_fn, shapes = CASES[name]
    arrays = [rng.standard_normal(s).astype(np.float32) * 0.5 for s in shapes]
    torch_check(cv_fn, torch_fn, arrays, tol=2e-2)


def test_backward_runs_in_the_precision_the_graph_was_recorded_in(rng):
    a = rng.standard_normal((60, 70)).astype(np.float32)
    w = rng.standard_normal((70, 40)).astype(np.float32)

    def grads(forward_precision, backward_precision):
        x, weight = cv.tensor(a, requires_grad=True), cv.tensor(w, requires_grad=True)
        with cv.matmul_precision(forward_precision):
            loss = ops.mean(ops.gelu(ops.checkpoint(lambda v: ops.matmul(v, weight), x)))
        with cv.matmul_precision(backward_precision):
            cv.backward(loss)
        return x.grad, weight.grad

    for got, want in zip(grads("bfloat16", "float32"), grads("bfloat16", "bfloat16")):
        np.testing.assert_array_equal(got, want)
    for got, want in zip(grads("float32", "bfloat16"), grads("float32", "float32")):
        np.testing.assert_array_equal(got, want)
    assert not np.array_equal(grads("bfloat16", "bfloat16")[1], grads("float32", "float32")[1])


def test_generate_stream_keeps_the_precision_it_was_made_in(small_gpt):
    model = small_gpt(3)
    with cv.matmul_precision("bfloat16"):
        want = corvane.generate(model, [1, 2, 3], 6, temperature=1.0, seed=4)
        stream = corvane.generate_stream(model, [1, 2, 3], 6, temperature=1.0, seed=4)
    assert list(stream) == want
    cache = cv.KVCache(model)
    with cv.matmul_precision("bfloat16"):
        bf = cache.prefill([1, 2, 3])
    f32 = cv.KVCache(model).prefill([1, 2, 3])
    assert not np.array_equal(bf, f32)
    np.testing.assert_allclose(bf, f32, atol=3e-2 * np.abs(f32).max())


def gpt_loss(model, ids):
    return ops.cross_entropy(model(ids, 8), ids[1:] + ids[:1])


def test_gpt2_training_in_bf16_tracks_float32(small_gpt):
    ids = [i % 16 for i in range(16)]
    ref, bf = small_gpt(1), small_gpt(1)
    loss = gpt_loss(ref, ids)
    cv.backward(loss)
    with cv.matmul_precision("bfloat16"):
        loss_bf = gpt_loss(bf, ids)
        cv.backward(loss_bf)
    assert abs(loss_bf.data[0, 0] - loss.data[0, 0]) < 1e-2 * abs(loss.data[0, 0])
    for p, q in zip(ref.parameters(), bf.parameters()):
        np.testing.assert_allclose(q.grad, p.grad, atol=3e-2 * np.abs(p.grad).max() + 1e-6)


def test_packed_weights_are_made_once_and_dropped_when_parameters_change(small_gpt):
    model = small_gpt(2)
    ids = list(range(8))
    weight = model.parameters()[2]  # a projection weight, read by its product
    assert weight.cache_bytes == 0
    opt = cv.nn.AdamW(model.parameters(), lr=1e-2)
    with cv.matmul_precision("bfloat16"):
        cv.backward(gpt_loss(model, ids))
        held = sum(p.cache_bytes for p in model.parameters())
        assert held > 0
        # Every product that reads a parameter has a copy; none is made twice.
        gpt_loss(model, ids)
        assert sum(p.cache_bytes for p in model.parameters()) == held
        opt.step()
        assert sum(p.cache_bytes for p in model.parameters()) == 0
        after_step = gpt_loss(model, ids).data
        # The values after the step are the new weights' (a fresh model with them agrees exactly).
        fresh = small_gpt(9)
        fresh.load_state_dict(model.state_dict())
        np.testing.assert_array_equal(gpt_loss(fresh, ids).data, after_step)
        assert sum(p.cache_bytes for p in model.parameters()) > 0
        model.load_state_dict(small_gpt(5).state_dict())
        assert sum(p.cache_bytes for p in model.parameters()) == 0
        np.testing.assert_array_equal(gpt_loss(model, ids).data, gpt_loss(small_gpt(5), ids).data)
        for p in model.parameters():
            p.invalidate_cache()
        assert sum(p.cache_bytes for p in model.parameters()) == 0


@pytest.mark.parametrize("optimizer", [lambda ps: cv.nn.SGD(ps, lr=0.1), lambda ps: cv.nn.AdamW(ps, lr=0.1)])
def test_every_optimizer_step_drops_the_copies(optimizer, rng):
    w = cv.tensor(rng.standard_normal((48, 40)).astype(np.float32), requires_grad=True)
    x = cv.tensor(rng.standard_normal((64, 48)).astype(np.float32))
    opt = optimizer([w])
    with cv.matmul_precision("bfloat16"):
        cv.backward(ops.mean(ops.matmul(x, w)))
        assert w.cache_bytes > 0
        opt.step()
        assert w.cache_bytes == 0
        np.testing.assert_array_equal(ops.matmul(x, w).data, ops.matmul(x, cv.tensor(w.data)).data)


def test_in_place_operations_drop_the_copies(rng):
    a = rng.standard_normal((48, 40)).astype(np.float32)
    w = cv.tensor(a, requires_grad=True)
    x = cv.tensor(rng.standard_normal((64, 48)).astype(np.float32))
    with cv.matmul_precision("bfloat16"):
        ops.matmul(x, w)
        assert w.cache_bytes > 0
        ops.scale_(w, 2.0)
        assert w.cache_bytes == 0
        np.testing.assert_array_equal(ops.matmul(x, w).data, ops.matmul(x, cv.tensor(2.0 * a)).data)


def test_set_data_drops_the_copies(rng):
    w = cv.tensor(rng.standard_normal((48, 40)).astype(np.float32), requires_grad=True)
    x = cv.tensor(rng.standard_normal((64, 48)).astype(np.float32))
    b = rng.standard_normal((48, 40)).astype(np.float32)
    with cv.matmul_precision("bfloat16"):
        ops.matmul(x, w)
        assert w.cache_bytes > 0
        w.set_data(b)  # how a data-parallel rank receives its peers' updated values
        assert w.cache_bytes == 0
        np.testing.assert_array_equal(ops.matmul(x, w).data, ops.matmul(x, cv.tensor(b)).data)


@pytest.mark.parametrize("d, heads", [(32, 2), (144, 2)], ids=["head width 16", "head width 72"])
def test_cached_decoding_in_bf16_mode_tracks_the_full_forward(d, heads):
    """A decode step attends to the cache with its own sums; each step's logits against the last row of
    a full forward over the same ids, both in bfloat16 mode (bfloat16 products in both)."""
    c = cv.nn.GPT2Config()
    c.vocab, c.n_ctx, c.d, c.n_layers, c.n_heads = 40, 24, d, 2, heads
    model = cv.nn.GPT2(c, 3)
    seq = np.random.default_rng(d).integers(0, 40, 22).tolist()
    with cv.matmul_precision("bfloat16"):
        cache = cv.KVCache(model)
        logits = cache.prefill(seq[:5])
        for t in range(5, len(seq)):
            logits = cache.step(seq[t])
            with cv.no_grad():
                full = model(seq[:t + 1], 0).data[-1]
            np.testing.assert_allclose(logits[0], full, rtol=0, atol=2e-2 * np.abs(full).max())
