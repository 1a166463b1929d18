"""Token generation from a `nn.GPT2` through its key/value cache (`KVCache`), and from any other model
that maps ids to logits (the training variants of `corvane.models.GPT`) by rerunning it:

    ids = corvane.generate(model, prompt_ids, 50)                          # sampled at temperature 1
    ids = corvane.generate(model, prompt_ids, 50, temperature=0)           # greedy
    for i in corvane.generate_stream(model, prompt_ids, 50, top_k=40, top_p=0.9, seed=1, stop=50256):
        ...

The prompt runs through the model once; every new token then costs one position. Past the context
(n_ctx) the window slides: the logits are always those of the model over the last n_ctx ids. The same
seed and arguments give the same ids.
"""
from __future__ import annotations

import math
import numbers
from collections.abc import Callable, Iterable, Iterator
from typing import Any, Protocol, cast

import numpy as np
import numpy.typing as npt

import _corvane

__all__ = ["generate", "generate_stream"]


def _int_list(name: str, ids: Iterable[Any]) -> list[int]:
    try:
        items = list(ids)
    except TypeError:
        raise ValueError(f"generate: {name} must be a sequence of ints") from None
    if any(not isinstance(i, numbers.Integral) or isinstance(i, bool) for i in items):
        raise ValueError(f"generate: {name} must hold ints")
    return [int(i) for i in items]


def _stop_ids(stop: int | Iterable[int] | None) -> frozenset[int]:
    if stop is None:
        return frozenset()
    if isinstance(stop, numbers.Integral) and not isinstance(stop, bool):
        return frozenset([int(stop)])
    return frozenset(_int_list("stop", cast(Iterable[Any], stop)))


class _Cache(Protocol):
    @property
    def vocab(self) -> int: ...

    def prefill(self, ids: list[int], /) -> npt.NDArray[np.float32]: ...
    def step(self, i: int, /) -> npt.NDArray[np.float32]: ...


class _Rerun:
    """The cache's interface for models without one: a model called as model(ids, 0) -> logits
    [len(ids), vocab], with an `n_ctx` and a `wte` embedding; every id reruns the last n_ctx ids."""

    def __init__(self, model: Any) -> None:
        self.model, self.n_ctx, self.vocab = model, int(model.n_ctx), int(model.wte.weight.shape[0])
        self.ids: list[int] = []

    def _last_row(self) -> npt.NDArray[np.float32]:
        with _corvane.no_grad():
            logits: _corvane.Variable = self.model(self.ids[-self.n_ctx:], 0)
        return logits.data[-1:]

    def prefill(self, ids: list[int]) -> npt.NDArray[np.float32]:
        self.ids = list(ids)
        return self._last_row()

    def step(self, i: int) -> npt.NDArray[np.float32]:
        self.ids.append(i)
        return self._last_row()


def _cache_for(model: Any) -> _Cache:
    if isinstance(model, _corvane.nn.GPT2):
        return _corvane.KVCache(model)
    if not callable(model) or not hasattr(model, "n_ctx") or not hasattr(model, "wte"):
        raise TypeError(f"generate: model must be an nn.GPT2 or a model called as model(ids, 0) with n_ctx and wte, "
                        f"got {type(model).__name__}")
    return _Rerun(model)


def check_sampling(max_new_tokens: object, temperature: object, top_k: object, top_p: object, seed: object,
                   name: Callable[[str], str] = str) -> None:
    """ValueError for sampling arguments outside their domain, naming each by name(argument) (the
    commands pass their flag names)."""
    if not isinstance(max_new_tokens, numbers.Integral) or isinstance(max_new_tokens, bool) or max_new_tokens < 0:
        raise ValueError(f"{name('max_new_tokens')} must be an int >= 0, got {max_new_tokens!r}")
    if not isinstance(temperature, numbers.Real) or not 0 <= float(temperature) < math.inf:
        raise ValueError(f"{name('temperature')} must be a finite number >= 0, got {temperature!r}")
    if not isinstance(top_k, numbers.Integral) or isinstance(top_k, bool) or top_k < 0:
        raise ValueError(f"{name('top_k')} must be an int >= 0, got {top_k!r}")
    if not isinstance(top_p, numbers.Real) or not 0 < float(top_p) <= 1:
        raise ValueError(f"{name('top_p')} must lie in (0, 1], got {top_p!r}")
    if not isinstance(seed, numbers.Integral) or isinstance(seed, bool) or seed < 0:
        raise ValueError(f"{name('seed')} must be an int >= 0, got {seed!r}")


def _checked(cache: _Cache, prompt_ids: Iterable[int], max_new_tokens: int, temperature: float, top_k: int,
             top_p: float, seed: int, stop: int | Iterable[int] | None) -> tuple[list[int], frozenset[int]]:
    prompt = _int_list("prompt_ids", prompt_ids)
    if not prompt:
        raise ValueError("generate: prompt_ids is empty")
    bad = [i for i in prompt if not 0 <= i < cache.vocab]
    if bad:
        raise ValueError(f"generate: id {bad[0]} is outside the model's vocabulary [0, {cache.vocab})")
    try:
        check_sampling(max_new_tokens, temperature, top_k, top_p, seed)
    except ValueError as e:
        raise ValueError(f"generate: {e}") from None
    return prompt, _stop_ids(stop)


def pick(logits: npt.ArrayLike, temperature: float, top_k: int, top_p: float, rng: np.random.Generator) -> int:
    """The next id from a row of logits: the arg-max at temperature 0, else a draw from
    softmax(logits / temperature) restricted to the top_k likeliest ids (0: all) and then to the
    smallest set of likeliest ids whose probability reaches top_p."""
    if temperature == 0:
        return int(np.argmax(logits))
    with np.errstate(over="ignore"):
        z = np.asarray(logits, dtype=np.float64) / temperature
        if not np.isfinite(z).all():
            # A tiny temperature overflows the quotients (inf - inf would be NaN below): the shifted
            # logits give the same distribution, the likeliest ids at 0 and the others at or near -inf.
            z = (np.asarray(logits, dtype=np.float64) - np.max(logits)) / temperature
    if 0 < top_k < z.size:
        z[z < np.partition(z, -top_k)[-top_k]] = -np.inf
    p = np.exp(z - z.max())
    p /= p.sum()
    if top_p < 1:
        order = np.argsort(-p, kind="stable")
        cut = int(np.searchsorted(np.cumsum(p[order]), top_p)) + 1
        p[order[cut:]] = 0.0
        p /= p.sum()
    return int(rng.choice(p.size, p=p))


def generate_stream(model: Any, prompt_ids: Iterable[int], max_new_tokens: int, temperature: float = 1.0,
                    top_k: int = 0, top_p: float = 1.0, seed: int = 0,
                    stop: int | Iterable[int] | None = None) -> Iterator[int]:
    """Yields up to max_new_tokens new ids after prompt_ids, each as soon as it is chosen. A stop id
    (an int or a collection of ints) ends the generation after it is yielded. ValueError, raised at
    the call, for an empty prompt, ids outside the vocabulary, max_new_tokens below 0, temperature
    below 0, top_k below 0, top_p outside (0, 1] or a seed that is not an int >= 0;
    TypeError for a model that is neither an nn.GPT2 nor a callable with n_ctx and wte. The products
    run in the product precision of the call (see matmul_precision), wherever the generator is resumed
    later."""
    cache = _cache_for(model)
    prompt, stops = _checked(cache, prompt_ids, max_new_tokens, temperature, top_k, top_p, seed, stop)
    rng = np.random.default_rng(seed)
    precision = _corvane.get_matmul_precision()

    def ids() -> Iterator[int]:
        if max_new_tokens == 0:
            return
        with _corvane.matmul_precision(precision):
            logits = cache.prefill(prompt)[0]
        for n in range(max_new_tokens):
            i = pick(logits, temperature, top_k, top_p, rng)
            yield i
            if i in stops or n + 1 == max_new_tokens:
                return
            with _corvane.matmul_precision(precision):
                logits = cache.step(i)[0]

    return ids()


def generate(model: Any, prompt_ids: Iterable[int], max_new_tokens: int, temperature: float = 1.0, top_k: int = 0,
             top_p: float = 1.0, seed: int = 0, stop: int | Iterable[int] | None = None) -> list[int]:
    """The list of new ids that generate_stream yields."""
    return list(generate_stream(model, prompt_ids, max_new_tokens, temperature, top_k, top_p, seed, stop))
