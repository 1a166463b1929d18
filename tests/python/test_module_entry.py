"""The native module's entry: its submodule tree and docstrings, the banner printed exactly once at import,
and no device setting read from the environment."""
import os
import subprocess
import sys

import _corvane as cv

BANNER = "[matmul] Using AVX2 SIMD (8 floats/instruction + FMA)\n"


def test_module_tree_and_docstrings():
    assert cv.__doc__ == "corvane: research-grade autograd + novel attention mechanisms"
    assert cv.ops.__doc__ == "differentiable op set (all gradchecked)"
    assert cv.nn.__doc__ == "layer zoo over the op set"
    assert cv.ops.__name__ == "_corvane.ops" and cv.nn.__name__ == "_corvane.nn"
    assert sys.modules["_corvane.ops"] is cv.ops and sys.modules["_corvane.nn"] is cv.nn
    import _corvane.nn
    import _corvane.ops
    assert _corvane.nn is cv.nn and _corvane.ops is cv.ops
    from _corvane import nn, ops  # noqa: F401


def test_function_docstrings():
    assert cv.tensor.__doc__.rstrip().endswith("Create a Variable from a numpy float32 array (copies).")
    assert cv.backward.__doc__.rstrip().endswith("Reverse pass from a scalar [1,1] root.")
    # zero_grad has no docstring of its own: only the signature line.
    assert cv.zero_grad.__doc__.strip().count("\n") == 0


def run_python(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)


def test_import_prints_the_banner_exactly_once():
    result = run_python("import _corvane; import _corvane.nn; import _corvane.ops; import _corvane")
    assert result.returncode == 0, result.stderr
    assert result.stdout == BANNER
    assert result.stderr == ""


def test_import_reads_no_device_environment():
    env_code = ("import os; os.environ['CORVANE_DEVICE'] = 'gpu'; os.environ['CORVANE_DEVICE_OPS'] = '1'; "
                "import _corvane; print('ok')")
    result = run_python(env_code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == BANNER + "ok\n"
