"""The corvane package re-exports the native module unchanged."""
import _corvane as cv
import corvane
from corvane import generation


def test_package_reexports_the_native_module_unchanged():
    for name in ("Variable", "tensor", "backward", "zero_grad", "ops", "nn", "load_safetensors",
                 "save_safetensors", "no_grad", "grad_enabled", "live_variables", "KVCache"):
        assert getattr(corvane, name) is getattr(cv, name)
    assert callable(corvane.load_hf_gpt2)
    assert (corvane.generate, corvane.generate_stream) == (generation.generate, generation.generate_stream)
