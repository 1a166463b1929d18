"""The type stubs of _corvane (python/_corvane-stubs) name exactly what the module defines: every public
function, class, method and property of _corvane, _corvane.ops and _corvane.nn, and nothing else."""
import ast
import pathlib

import pytest

import _corvane

STUBS = pathlib.Path(__file__).resolve().parents[2] / "python" / "_corvane-stubs"
MODULES = {"__init__": _corvane, "ops": _corvane.ops, "nn": _corvane.nn}


def public(names):
    return {n for n in names if not n.startswith("_")}


def stub_names(module_file):
    """{top-level name: set of member names (None for functions and imported submodules)}."""
    tree = ast.parse((STUBS / f"{module_file}.pyi").read_text())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            out[node.name] = public(n.name for n in node.body if isinstance(n, ast.FunctionDef))
        elif isinstance(node, ast.FunctionDef):
            out[node.name] = None
        elif isinstance(node, ast.ImportFrom) and node.level == 1:
            out.update({alias.name: None for alias in node.names})
    return {k: v for k, v in out.items() if not k.startswith("_")}


def runtime_names(module):
    out = {}
    for name in public(vars(module)):
        value = getattr(module, name)
        out[name] = public(vars(value)) if isinstance(value, type) else None
    return out


@pytest.mark.parametrize("module_file", MODULES)
def test_stub_and_module_name_the_same_things(module_file):
    stub, runtime = stub_names(module_file), runtime_names(MODULES[module_file])
    assert sorted(stub) == sorted(runtime), "top-level names differ"
    for name, members in runtime.items():
        assert stub[name] == members, f"members of {name} differ"


def test_stub_package_is_installed_beside_an_installed_module():
    here = pathlib.Path(_corvane.__file__).parent
    if here.name != "site-packages":
        pytest.skip("_corvane is not installed (a build tree is on the path)")
    assert sorted(p.name for p in (here / "_corvane-stubs").glob("*.pyi")) == ["__init__.pyi", "nn.pyi", "ops.pyi"]
    assert (here / "corvane" / "py.typed").is_file()
