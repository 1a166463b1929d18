"""corvane: research-grade autograd + novel attention mechanisms.

The native module `_corvane` re-exported unchanged (`corvane.tensor`, `corvane.ops`, `corvane.nn`, ...),
plus the Python conveniences: `load_hf_gpt2` for GPT-2 checkpoints in the Hugging Face layout,
`set_matmul_precision`, `get_matmul_precision` and the `matmul_precision` context for bfloat16
products, `generate` and `generate_stream` for token generation with a key/value cache, `corvane.models` (GPT
written in Python from the bound layers), `corvane.variants` (the training variants), and the commands
`python -m corvane.train`, `python -m corvane.sample` and `python -m corvane.compare`.
"""
from _corvane import (KVCache, Variable, backward, bf16_kernel_family, get_matmul_precision, grad_enabled,
                      live_variables, load_safetensors, matmul_precision, nn, no_grad, ops, save_safetensors,
                      set_matmul_precision, tensor, zero_grad)

from .generation import generate, generate_stream
from .hf import load_hf_gpt2

__all__ = ["Variable", "tensor", "backward", "zero_grad", "ops", "nn", "load_safetensors", "save_safetensors",
           "no_grad", "grad_enabled", "live_variables", "load_hf_gpt2",
           "generate", "generate_stream", "KVCache",
           "set_matmul_precision", "get_matmul_precision", "matmul_precision", "bf16_kernel_family"]
