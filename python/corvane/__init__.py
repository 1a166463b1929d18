"""corvane: research-grade autograd + novel attention mechanisms.

The native module `_corvane` re-exported unchanged (`corvane.tensor`, `corvane.ops`, `corvane.nn`, ...),
plus the Python conveniences: `load_hf_gpt2` for GPT-2 checkpoints in the Hugging Face layout,
`corvane.models` (GPT written in Python from the bound layers), `corvane.variants` (the training
variants), and the commands `python -m corvane.train`, `python -m corvane.sample` and
`python -m corvane.compare`.
"""
from _corvane import (Variable, backward, grad_enabled, live_variables, load_safetensors, nn, no_grad, ops,
                      save_safetensors, tensor, zero_grad)

from .hf import load_hf_gpt2

__all__ = ["Variable", "tensor", "backward", "zero_grad", "ops", "nn", "load_safetensors", "save_safetensors",
           "no_grad", "grad_enabled", "live_variables", "load_hf_gpt2"]
