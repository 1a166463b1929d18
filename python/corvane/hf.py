"""GPT-2 checkpoints in the Hugging Face layout: a directory with config.json and model.safetensors
(or shards listed in model.safetensors.index.json), as GPT2LMHeadModel.save_pretrained writes it.

Hugging Face's GPT-2 stores its Conv1D weights as [in, out], the orientation corvane's layers use, and
its tensor names are corvane's keys with a "transformer." prefix that the safetensors reader strips.
"""
from __future__ import annotations

import json
import os
from typing import Any, Iterator, Literal, overload

import numpy as np

import _corvane

from . import files
from . import tokenizer as tokenizers_
from .half_weights import read_weights
from .settings import MODEL_FIELDS, check_model

# Causal-mask buffers that older versions saved with each attention layer: not parameters.
_IGNORED_SUFFIXES = (".attn.bias", ".attn.masked_bias")
_TANH_GELU = ("gelu_new", "gelu_pytorch_tanh")
# config.json's names of GPT2Config's sizes.
_HF_NAMES = {"vocab": "vocab_size", "n_ctx": "n_positions", "d": "n_embd", "n_layers": "n_layer", "n_heads": "n_head"}


def _read_config(path: str) -> dict[str, Any]:
    try:
        cfg = json.loads(files.read_regular(path))
    except FileNotFoundError:
        raise FileNotFoundError(f"load_hf_gpt2: {path} does not exist") from None
    except files.NotRegularFile as e:
        raise ValueError(f"load_hf_gpt2: {e}") from None
    # ValueError covers the decoding errors and numbers past the interpreter's digit limit; very deep
    # nesting exhausts the parser's recursion.
    except (ValueError, RecursionError) as e:
        raise ValueError(f"load_hf_gpt2: {path} is not valid JSON ({e})") from None
    if not isinstance(cfg, dict):
        raise ValueError(f"load_hf_gpt2: {path} does not hold a JSON object")
    return cfg


def _config_from_hf(cfg: dict[str, Any], path: str) -> _corvane.nn.GPT2Config:
    """GPT2Config from a Hugging Face GPT-2 config, refusing variants corvane's GPT2 computes differently."""
    def field(*names: str, default: Any = None) -> Any:
        for name in names:
            if name in cfg and cfg[name] is not None:
                return cfg[name]
        if default is not None:
            return default
        raise ValueError(f"load_hf_gpt2: {path} lacks {names[0]}")

    c = _corvane.nn.GPT2Config()
    sizes = {"vocab": field("vocab_size"), "n_ctx": field("n_positions", "n_ctx"), "d": field("n_embd"),
             "n_layers": field("n_layer"), "n_heads": field("n_head")}
    try:
        check_model(sizes, _HF_NAMES.__getitem__)
    except ValueError as e:
        raise ValueError(f"load_hf_gpt2: {path}: {e}") from None
    for key in MODEL_FIELDS:
        setattr(c, key, sizes[key])
    unsupported = []
    if field("model_type", default="gpt2") != "gpt2":
        unsupported.append(f"model_type {cfg['model_type']!r}")
    if field("activation_function", default="gelu_new") not in _TANH_GELU:
        unsupported.append(f"activation_function {cfg['activation_function']!r} (only the tanh GELU)")
    if field("n_inner", default=4 * c.d) != 4 * c.d:
        unsupported.append(f"n_inner {cfg['n_inner']} (only 4 * n_embd)")
    eps = field("layer_norm_epsilon", default=1e-5)
    if not isinstance(eps, (int, float)) or isinstance(eps, bool) or abs(eps) > 1 or np.float32(eps) != np.float32(1e-5):
        unsupported.append(f"layer_norm_epsilon {cfg['layer_norm_epsilon']} (only 1e-5)")
    if not field("scale_attn_weights", default=True):
        unsupported.append("scale_attn_weights false")
    if field("scale_attn_by_inverse_layer_idx", default=False):
        unsupported.append("scale_attn_by_inverse_layer_idx")
    if not field("tie_word_embeddings", default=True):
        unsupported.append("untied lm_head")
    if field("add_cross_attention", default=False):
        unsupported.append("cross-attention")
    if unsupported:
        raise ValueError(f"load_hf_gpt2: {path} describes a GPT-2 variant corvane does not compute: "
                         + ", ".join(unsupported))
    return c


def _weight_files(directory: str) -> list[tuple[str, set[str] | None]]:
    """[(path, names)]: the weight files and, for each shard of an index, the tensor names the index
    assigns to it (None for a single file: all of its tensors)."""
    single = os.path.join(directory, "model.safetensors")
    if os.path.lexists(single):
        return [(single, None)]
    index = os.path.join(directory, "model.safetensors.index.json")
    if not os.path.lexists(index):
        raise FileNotFoundError(f"load_hf_gpt2: {directory} has neither model.safetensors nor "
                                f"model.safetensors.index.json")
    weight_map = _read_config(index).get("weight_map")
    if not isinstance(weight_map, dict) or not all(isinstance(v, str) for v in weight_map.values()):
        raise ValueError(f"load_hf_gpt2: {index} has no weight_map of file names")
    shards: dict[str, set[str]] = {}
    for key, name in weight_map.items():
        # The index may come from elsewhere: a shard must be a file of this directory, not a path.
        if name in ("", ".", "..") or os.path.basename(name) != name:
            raise ValueError(f"load_hf_gpt2: {index}: shard {name!r} is not a file name in {directory}")
        shards.setdefault(name, set()).add(key.removeprefix("transformer."))
    return [(os.path.join(directory, name), names) for name, names in sorted(shards.items())]


_BLOCK_PARAMETERS = ("ln_1.weight", "ln_1.bias", "attn.c_attn.weight", "attn.c_attn.bias", "attn.c_proj.weight",
                     "attn.c_proj.bias", "ln_2.weight", "ln_2.bias", "mlp.c_fc.weight", "mlp.c_fc.bias",
                     "mlp.c_proj.weight", "mlp.c_proj.bias")


def _parameter_keys(config: _corvane.nn.GPT2Config) -> Iterator[str]:
    """The parameter keys of an nn.GPT2 of this configuration, in parameter order (lazily: n_layer may be huge)."""
    yield from ("wte.weight", "wpe.weight")
    for i in range(config.n_layers):
        yield from (f"h.{i}.{name}" for name in _BLOCK_PARAMETERS)
    yield from ("ln_f.weight", "ln_f.bias")


def _parameter_shape(config: _corvane.nn.GPT2Config, key: str) -> tuple[int, int] | None:
    """(rows, cols) of the parameter key of an nn.GPT2 of this configuration; None when it has none so named."""
    d = config.d
    shapes = {"wte.weight": (config.vocab, d), "wpe.weight": (config.n_ctx, d), "ln_f.weight": (1, d),
              "ln_f.bias": (1, d)}
    if key in shapes:
        return shapes[key]
    layer, _, name = key.removeprefix("h.").partition(".")
    if not key.startswith("h.") or not (layer.isascii() and layer.isdigit()) or str(int(layer)) != layer or int(layer) >= config.n_layers:
        return None
    block = {"ln_1.weight": (1, d), "ln_1.bias": (1, d), "attn.c_attn.weight": (d, 3 * d),
             "attn.c_attn.bias": (1, 3 * d), "attn.c_proj.weight": (d, d), "attn.c_proj.bias": (1, d),
             "ln_2.weight": (1, d), "ln_2.bias": (1, d), "mlp.c_fc.weight": (d, 4 * d), "mlp.c_fc.bias": (1, 4 * d),
             "mlp.c_proj.weight": (4 * d, d), "mlp.c_proj.bias": (1, d)}
    return block.get(name)


def _check_weights_fit(config: _corvane.nn.GPT2Config, weight_files: list[tuple[str, set[str] | None]]) -> None:
    """Raises the error load_state_dict would raise, from the files' headers alone, before a model of
    the configuration is allocated: a config.json far larger than its weights costs nothing."""
    found: dict[str, tuple[int, int]] = {}
    for path, names in weight_files:
        shapes = files.safetensors_shapes(path)
        if shapes is None:
            return  # the reader reports the damage when it loads the file
        found.update((k, v) for k, v in shapes.items() if (names is None or k in names) and k not in found)
    found = {k: v for k, v in found.items() if k != "lm_head.weight" and not k.endswith(_IGNORED_SUFFIXES)}
    for key in sorted(found, key=lambda k: k.encode()):
        shape = _parameter_shape(config, key)
        if shape is None:
            raise RuntimeError(f"load_state_dict: unexpected key {key}")
        if found[key] != shape:
            raise RuntimeError(f"load_state_dict: shape mismatch at {key}")
    for key in _parameter_keys(config):
        if key not in found:
            raise RuntimeError(f"load_state_dict: missing key {key}")


@overload
def load_hf_gpt2(directory: str | os.PathLike[str], return_tokenizer: Literal[False] = False) -> _corvane.nn.GPT2: ...


@overload
def load_hf_gpt2(directory: str | os.PathLike[str], return_tokenizer: Literal[True]
                 ) -> tuple[_corvane.nn.GPT2, tokenizers_.BPETokenizer | None]: ...


def load_hf_gpt2(directory: str | os.PathLike[str], return_tokenizer: bool = False
                 ) -> _corvane.nn.GPT2 | tuple[_corvane.nn.GPT2, tokenizers_.BPETokenizer | None]:
    """A `nn.GPT2` built from directory/config.json holding the weights of directory/model.safetensors.

    Tensor names may carry the "transformer." prefix or not; a tied lm_head.weight and saved attention
    mask buffers are ignored. Every parameter must be present with its shape (RuntimeError from
    load_state_dict otherwise); weights may be float32, bfloat16 or float16 (converted to float32).

    The directory's tokenizer (tokenizer.json, else vocab.json with merges.txt) is checked against the
    model's vocabulary when present (ValueError for a corrupt file or a mismatch). With
    return_tokenizer the result is (model, tokenizer), tokenizer None when the directory has none; its
    encode(text) gives ids and decode(ids) text.
    """
    directory = os.fspath(directory)
    config_path = os.path.join(directory, "config.json")
    config = _config_from_hf(_read_config(config_path), config_path)
    tokenizer = tokenizers_.from_hf_directory(directory)
    if tokenizer is not None:
        tokenizers_.check_vocab(tokenizer, config.vocab, f"load_hf_gpt2: {directory}")
    weight_files = _weight_files(directory)
    for path, _ in weight_files:
        try:
            files.check_regular(path)
        except files.NotRegularFile as e:
            raise ValueError(f"load_hf_gpt2: {e}") from None
        except FileNotFoundError:
            raise FileNotFoundError(f"load_hf_gpt2: {path} does not exist") from None
    _check_weights_fit(config, weight_files)
    state: dict[str, Any] = {}
    lm_head = None
    for path, names in weight_files:
        for key, value in read_weights(path).items():
            if names is not None and key not in names:
                continue  # the index takes this tensor from another shard
            if key == "lm_head.weight":
                lm_head = value
            elif not key.endswith(_IGNORED_SUFFIXES):
                state.setdefault(key, value)
    # corvane's output projection is wte itself; a separate head would give other logits.
    if lm_head is not None and "wte.weight" in state and not np.array_equal(lm_head, state["wte.weight"]):
        raise ValueError(f"load_hf_gpt2: {directory}: lm_head.weight differs from wte.weight (untied output "
                         f"projections are not supported)")
    model = _corvane.nn.GPT2(config, 0)
    model.load_state_dict(state)
    return (model, tokenizer) if return_tokenizer else model
