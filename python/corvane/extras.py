"""Optional dependencies, installed by name as the package's extras: a command that needs a missing one ends
with one line naming the extra to install."""
from __future__ import annotations

import importlib
from typing import Any

from .errors import InputError

# Module -> the extra that installs it (pyproject.toml's optional-dependencies).
EXTRAS = {"mpi4py": "distributed", "threadpoolctl": "distributed", "tokenizers": "hf"}


class MissingDependency(InputError):
    """An optional dependency is not installed."""


def require(module: str, purpose: str) -> Any:
    """The imported module, or MissingDependency naming the extra that installs it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        extra = EXTRAS[module.split(".")[0]]
        raise MissingDependency(f"{purpose} needs the Python package {module.split('.')[0]}, which is not "
                                f"installed: pip install \"corvane[{extra}]\"") from None
