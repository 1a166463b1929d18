"""Shared fixtures: float32 inputs, their float64 PyTorch twins, value/gradient comparison, a small GPT2,
and a small text corpus for the training commands."""
import numpy as np
import pytest
import torch

import _corvane as cv


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


def _as_float64(x):
    if torch.is_tensor(x):
        return x.detach().cpu().double().numpy()
    return np.asarray(x, dtype=np.float64)


def _assert_close(actual, expected, tol=1e-5, what="values"):
    """|actual - expected| <= tol * (|expected| + max|expected|): relative, with a floor set by the
    largest reference entry so that entries near zero are judged on the tensor's own scale."""
    actual, expected = _as_float64(actual), _as_float64(expected)
    assert actual.shape == expected.shape, f"{what}: shape {actual.shape} != {expected.shape}"
    floor = float(np.abs(expected).max()) if expected.size else 0.0
    np.testing.assert_allclose(actual, expected, rtol=tol, atol=tol * max(floor, 1e-30), err_msg=what)


@pytest.fixture
def assert_close():
    return _assert_close


@pytest.fixture
def torch_check(rng):
    """check(cv_fn, torch_fn, arrays, grads=None, tol=1e-5).

    Runs cv_fn on corvane leaves made from the float32 `arrays` and torch_fn on float64 leaves
    holding the same values. Compares the outputs, then back-propagates the same random weighted
    mean of the output through both and compares the gradient of every input flagged in `grads`
    (all by default). Inputs not flagged do not require grad, and their corvane gradient must stay
    unpopulated. Returns the corvane output.
    """

    def check(cv_fn, torch_fn, arrays, grads=None, tol=1e-5, grad_tol=None):
        grads = [True] * len(arrays) if grads is None else grads
        cv_in = [cv.tensor(a, requires_grad=g) for a, g in zip(arrays, grads)]
        th_in = [torch.tensor(a, dtype=torch.float64, requires_grad=g) for a, g in zip(arrays, grads)]
        out = cv_fn(*cv_in)
        ref = torch_fn(*th_in)
        _assert_close(out.data, ref, tol, "forward")
        assert out.requires_grad == any(grads)
        if not any(grads):
            return out

        weight = rng.uniform(0.5, 1.5, size=out.shape).astype(np.float32)
        cv.backward(cv.ops.mean(cv.ops.mul(out, cv.tensor(weight))))
        (ref * torch.tensor(weight, dtype=torch.float64)).mean().backward()
        for i, (c, t) in enumerate(zip(cv_in, th_in)):
            if t.requires_grad:
                _assert_close(c.grad, t.grad, grad_tol or tol, f"gradient of input {i}")
            else:
                with pytest.raises(RuntimeError, match="grad not populated"):
                    c.grad
        return out

    return check


def _small_gpt(seed=0):
    c = cv.nn.GPT2Config()
    c.vocab, c.n_ctx, c.d, c.n_layers, c.n_heads = 16, 8, 8, 2, 2
    return cv.nn.GPT2(c, seed)


@pytest.fixture
def small_gpt():
    """small_gpt(seed=0): a GPT2 of vocab 16, context 8, width 8, 2 layers of 2 heads."""
    return _small_gpt


@pytest.fixture(scope="module")
def corpus_file(tmp_path_factory):
    """A 4000-word text file of a few repeated tokens, for tiny training runs."""
    path = tmp_path_factory.mktemp("corpus") / "corpus.txt"
    rng = np.random.default_rng(5)
    words = ["alpha", "beta", "gamma", "delta", "return", "def", "(x)", ":", "\n"]
    path.write_text(" ".join(rng.choice(words, size=4000)))
    return path
