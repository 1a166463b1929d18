"""
corvane: research-grade autograd + novel attention mechanisms
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
from . import ops
from . import nn
__all__: list[str] = ['KVCache', 'Variable', 'backward', 'bf16_kernel_family', 'get_matmul_precision', 'grad_enabled', 'live_variables', 'load_safetensors', 'matmul_precision', 'nn', 'no_grad', 'ops', 'save_safetensors', 'set_matmul_precision', 'tensor', 'zero_grad']
class KVCache:
    """
    Keys and values of one sequence for incremental decoding of a GPT2 (2 * n_layers * n_ctx * d floats). prefill(ids) and step(id) return the logits [1, vocab] of the next token; past n_ctx ids the window slides and each step recomputes the last n_ctx ids.
    """
    def __init__(self, model: nn.GPT2) -> None:
        ...
    def prefill(self, ids: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex] | numpy.typing.NDArray[numpy.integer[typing.Any]]) -> numpy.typing.NDArray[numpy.float32]:
        ...
    def step(self, id: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float32]:
        ...
    @property
    def cache_floats(self) -> int:
        ...
    @property
    def length(self) -> int:
        ...
    @property
    def n_ctx(self) -> int:
        ...
    @property
    def vocab(self) -> int:
        ...
class Variable:
    def __repr__(self) -> str:
        ...
    def grad_part_into(self, start: typing.SupportsInt | typing.SupportsIndex, out: numpy.typing.NDArray[numpy.float32], scale: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Write scale * the gradient's elements [start, start + out.size) (row-major) into out, a contiguous float32 array (zeros when the node has no gradient).
        """
    def sum_into_grad(self, start: typing.SupportsInt | typing.SupportsIndex, parts: collections.abc.Sequence[numpy.typing.ArrayLike | None], scale: typing.SupportsFloat | typing.SupportsIndex = 1.0, out: numpy.typing.NDArray[numpy.float32] | None = None) -> None:
        """
        Replace the gradient's elements [start, start + n) (row-major; a zero gradient first when there is none) by the sum of the parts, arrays of n floats added in order, where None stands for scale * those elements themselves; the sum goes into out too when given.
        """
    def scaled_grad_into(self, out: numpy.typing.NDArray[numpy.float32], scale: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Write scale * grad into out (a contiguous float32 array of the value's size; zeros when the node has no gradient).
        """
    def set_data(self, array: numpy.typing.ArrayLike) -> None:
        """
        Replace the node's value by a copy of the array (the value's shape).
        """
    def invalidate_cache(self) -> None:
        """
        Drop the bfloat16 copy of the value kept for products (after changing the value by other means than the library's optimizers and load_state_dict).
        """
    def set_grad(self, array: numpy.typing.ArrayLike) -> None:
        """
        Replace the node's gradient by a copy of the array (the value's shape).
        """
    def set_grad_ready_hook(self, hook: collections.abc.Callable[[], typing.Any] | None) -> None:
        """
        Call hook() whenever a backward pass has run every step that feeds this node's gradient (None removes it). A node used inside a checkpointed block and outside it is announced by each pass.
        """
    @property
    def cache_bytes(self) -> int:
        """
        Bytes held by the bfloat16 copies of the value kept for products.
        """
    @property
    def data(self) -> numpy.typing.NDArray[numpy.float32]:
        ...
    @property
    def grad(self) -> numpy.typing.NDArray[numpy.float32]:
        ...
    @property
    def requires_grad(self) -> bool:
        ...
    @property
    def shape(self) -> tuple[int, int]:
        ...
class matmul_precision:
    """
    Context manager: products on this thread in the given precision inside.
    """
    def __enter__(self) -> None:
        ...
    def __exit__(self, *args: object) -> bool:
        ...
    def __init__(self, precision: str) -> None:
        ...
class no_grad:
    """
    Context manager: operations inside record no graph.
    """
    def __enter__(self) -> None:
        ...
    def __exit__(self, *args: object) -> bool:
        ...
    def __init__(self) -> None:
        ...
def backward(root: Variable, /, retain_graph: bool = True) -> None:
    """
    Reverse pass from a scalar [1,1] root.
    """
def bf16_kernel_family() -> str:
    """
    The kernels that serve bfloat16 products: 'amx', 'avx512_bf16' or 'portable'.
    """
def get_matmul_precision() -> str:
    """
    The calling thread's product precision: 'float32' or 'bfloat16'.
    """
def grad_enabled() -> bool:
    """
    Whether operations on this thread record graph nodes.
    """
def live_variables() -> int:
    """
    Number of Variable nodes alive in the process.
    """
def load_safetensors(path: str) -> dict[str, numpy.typing.NDArray[numpy.float32]]:
    """
    Load an HF-format safetensors file as {name: ndarray}.
    """
def set_matmul_precision(precision: str) -> None:
    """
    Process-wide precision of the products: 'float32' (default) or 'bfloat16' (operands rounded to bfloat16, float32 sums).
    """
def save_safetensors(path: str, tensors: dict[str, typing.Any]) -> None:
    """
    Write {name: ndarray} as F32 safetensors.
    """
def tensor(array: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], requires_grad: bool = False) -> Variable:
    """
    Create a Variable from a numpy float32 array (copies).
    """
def zero_grad(arg0: collections.abc.Sequence[Variable]) -> None:
    ...
