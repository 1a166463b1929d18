"""Generation through the key/value cache: the cached logits are the full forward's over the same window,
greedy decoding is the arg-max of repeated full forwards (inside the context and past it, where the window
slides), sampling is seeded, and bad arguments raise one ValueError."""
import numpy as np
import pytest

import corvane

VOCAB, N_CTX, D, LAYERS, HEADS = 53, 16, 32, 2, 4


@pytest.fixture(scope="module")
def model():
    c = corvane.nn.GPT2Config()
    c.vocab, c.n_ctx, c.d, c.n_layers, c.n_heads = VOCAB, N_CTX, D, LAYERS, HEADS
    m = corvane.nn.GPT2(c, 7)
    # Larger weights than the initialisation, so attention and the layer norms shape the logits.
    rng = np.random.default_rng(3)
    m.load_state_dict({k: v + rng.normal(0, 0.2, v.shape).astype(np.float32) for k, v in m.state_dict().items()})
    return m


def full_forward_last(model, ids):
    """Logits of the last position of a full forward over the last n_ctx ids (positions from 0)."""
    with corvane.no_grad():
        return model(ids[-N_CTX:], 0).data[-1]


def assert_rounding_close(actual, expected):
    scale = np.abs(expected).max()
    assert scale > 1.0
    assert np.abs(actual - expected).max() <= 2e-6 * scale


def test_cache_holds_keys_and_values_of_the_context_only(model):
    cache = corvane.KVCache(model)
    assert cache.cache_floats == 2 * LAYERS * N_CTX * D
    assert (cache.vocab, cache.n_ctx, cache.length) == (VOCAB, N_CTX, 0)


@pytest.mark.parametrize("prompt_len", [1, 2, 7, N_CTX - 1, N_CTX, N_CTX + 5])
def test_cached_logits_equal_the_full_forward(model, prompt_len):
    """Prefill, then steps until the sequence is two contexts long: each result against a full forward
    over the window of the last n_ctx ids."""
    rng = np.random.default_rng(prompt_len)
    seq = rng.integers(0, VOCAB, 2 * N_CTX + 3).tolist()
    cache = corvane.KVCache(model)
    logits = cache.prefill(seq[:prompt_len])
    assert logits.shape == (1, VOCAB) and cache.length == min(prompt_len, N_CTX)
    for t in range(prompt_len, len(seq)):
        assert_rounding_close(logits[0], full_forward_last(model, seq[:t]))
        logits = cache.step(seq[t])
        assert cache.length == min(t + 1, N_CTX)


@pytest.mark.parametrize("prompt_len", [1, 5, N_CTX - 1, N_CTX, N_CTX + 4])
def test_greedy_is_the_argmax_of_repeated_full_forwards(model, prompt_len):
    prompt = np.random.default_rng(100 + prompt_len).integers(0, VOCAB, prompt_len).tolist()
    new = 2 * N_CTX  # well past the context
    expected, seq = [], list(prompt)
    for _ in range(new):
        nxt = int(np.argmax(full_forward_last(model, seq)))
        expected.append(nxt)
        seq.append(nxt)
    assert corvane.generate(model, prompt, new, temperature=0) == expected


def test_generation_records_no_graph(model):
    live = corvane.live_variables()
    corvane.generate(model, [1, 2, 3], 20, top_k=5, seed=2)
    assert corvane.live_variables() == live and corvane.grad_enabled()


def test_sampling_is_seeded_and_the_stream_yields_the_same_ids(model):
    args = dict(temperature=1.3, top_k=0, top_p=1.0)
    a = corvane.generate(model, [4, 5], 25, seed=11, **args)
    assert a == corvane.generate(model, [4, 5], 25, seed=11, **args)
    assert a != corvane.generate(model, [4, 5], 25, seed=12, **args)
    assert list(corvane.generate_stream(model, [4, 5], 25, seed=11, **args)) == a
    assert len(a) == 25 and all(0 <= i < VOCAB for i in a)


@pytest.mark.parametrize("kwargs", [dict(top_k=1), dict(top_p=1e-6), dict(temperature=1e-4),
                                    dict(temperature=1e-310), dict(temperature=5e-324, top_k=3)],
                         ids=["top_k 1", "tiny top_p", "tiny temperature", "subnormal temperature",
                              "smallest temperature"])
def test_narrowest_sampling_is_greedy(model, kwargs):
    greedy = corvane.generate(model, [9, 8, 7], 12, temperature=0)
    assert corvane.generate(model, [9, 8, 7], 12, seed=5, **kwargs) == greedy


@pytest.mark.parametrize("top_k, top_p, allowed", [
    (0, 1.0, {0, 1, 2, 3}),
    (2, 1.0, {2, 3}),          # the two largest logits
    (0, 0.6, {3}),             # p(3) = 0.64 reaches 0.6 alone
    (0, 0.7, {2, 3}),          # 0.64 + 0.24 is the smallest set reaching 0.7
    (3, 0.95, {1, 2, 3}),      # renormalised over three: 0.66 + 0.25 < 0.95
])
def test_top_k_and_top_p_restrict_the_draws(top_k, top_p, allowed):
    p = np.array([0.03, 0.09, 0.24, 0.64])
    logits = np.log(p).astype(np.float32)
    rng = np.random.default_rng(0)
    drawn = {corvane.generation.pick(logits, 1.0, top_k, top_p, rng) for _ in range(400)}
    assert drawn == allowed


def test_a_temperature_too_small_to_divide_by_picks_among_the_tied_maxima():
    logits = np.array([1.0, 3.0, 3.0, -2.0], np.float32)
    rng = np.random.default_rng(0)
    assert {corvane.generation.pick(logits, 1e-310, 0, 1.0, rng) for _ in range(100)} == {1, 2}


def test_a_stop_id_ends_generation_after_it(model):
    greedy = corvane.generate(model, [3, 1], 15, temperature=0)
    stop = greedy[4]
    first = greedy.index(stop)
    assert corvane.generate(model, [3, 1], 15, temperature=0, stop=stop) == greedy[:first + 1]
    assert corvane.generate(model, [3, 1], 15, temperature=0, stop=[VOCAB + 5, stop]) == greedy[:first + 1]
    assert corvane.generate(model, [3, 1], 0) == []


@pytest.mark.parametrize("args, kwargs, message", [
    (([], 5), {}, "prompt_ids is empty"),
    (([1, VOCAB], 5), {}, f"id {VOCAB} is outside the model's vocabulary [0, {VOCAB})"),
    (([-1], 5), {}, "id -1 is outside the model's vocabulary"),
    (([1.5], 5), {}, "prompt_ids must hold ints"),
    (("ab", 5), {}, "prompt_ids must hold ints"),
    (([1], -1), {}, "max_new_tokens must be an int >= 0, got -1"),
    (([1], 5), dict(temperature=-0.1), "temperature must be a finite number >= 0"),
    (([1], 5), dict(temperature=float("nan")), "temperature must be a finite number >= 0"),
    (([1], 5), dict(top_k=-1), "top_k must be an int >= 0"),
    (([1], 5), dict(top_p=0.0), "top_p must lie in (0, 1]"),
    (([1], 5), dict(top_p=1.5), "top_p must lie in (0, 1]"),
    (([1], 5), dict(stop=["x"]), "stop must hold ints"),
    (([1], 5), dict(seed=-1), "seed must be an int >= 0, got -1"),
    (([1], 5), dict(seed="x"), "seed must be an int >= 0, got 'x'"),
    (([1], 5), dict(seed=1.5), "seed must be an int >= 0, got 1.5"),
])
def test_bad_arguments_raise_value_error_at_the_call(model, args, kwargs, message):
    for fn in (corvane.generate, corvane.generate_stream):
        with pytest.raises(ValueError) as e:
            fn(model, *args, **kwargs)
        assert message in str(e.value)


@pytest.mark.parametrize("model", [None, 3, "gpt2", lambda ids, T: None])
def test_a_model_that_is_not_one_is_a_type_error(model):
    for fn in (corvane.generate, corvane.generate_stream):
        with pytest.raises(TypeError, match="^generate: model must be an nn.GPT2 or a model called as model"):
            fn(model, [1], 5)


def test_cache_refuses_misuse(model):
    cache = corvane.KVCache(model)
    for call, message in [(lambda: cache.step(1), "KVCache: step needs a prefill first"),
                          (lambda: cache.prefill([]), "KVCache: prefill needs at least one id"),
                          (lambda: cache.prefill([VOCAB]), "KVCache: id out of range")]:
        with pytest.raises(RuntimeError, match=message):
            call()
    cache.prefill([1, 2])
    with pytest.raises(RuntimeError, match="KVCache: id out of range"):
        cache.step(-3)
    assert cache.length == 2  # a refused id leaves the cache as it was
    with pytest.raises(RuntimeError, match="KVCache: no model"):
        corvane.KVCache(None)
