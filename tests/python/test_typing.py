"""mypy checks user code against the _corvane stubs: a file using tensors, ops, layers, optimizers,
schedules and a Module subclass type-checks as written (and runs), and a wrong call is flagged."""
import pathlib
import runpy
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent / "typing"
WRONG_CALLS = [  # (line, the error code mypy must give)
    ("ops.matmul(x, 3)", "arg-type"),
    ("nn.Linear(8, 4).forward([1, 2])", "arg-type"),
    ("cv.backward(x, keep=True)", "call-arg"),
    ("s: str = ops.clip_grad_norm([x], 1.0)", "assignment"),
]


def test_user_code_runs():
    runpy.run_path(str(HERE / "user_code.py"), run_name="__main__")


def test_mypy_accepts_user_code_and_flags_wrong_calls(tmp_path):
    wrong = tmp_path / "wrong_calls.py"
    wrong.write_text("import numpy as np\nimport _corvane as cv\nfrom _corvane import nn, ops\n\n"
                     "x = cv.tensor(np.ones((2, 2), np.float32))\n" + "".join(f"{c}\n" for c, _ in WRONG_CALLS))
    first = 6  # line of the first wrong call
    proc = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
                           "--cache-dir", str(tmp_path / "cache"), str(HERE / "user_code.py"), str(wrong)],
                          capture_output=True, text=True, cwd=tmp_path)
    assert proc.stderr == "", proc.stderr
    errors = [line for line in proc.stdout.splitlines() if ": error: " in line]
    assert not [e for e in errors if "user_code.py" in e], proc.stdout
    flagged = {(int(e.split(":")[1]), e.rsplit("[", 1)[-1].rstrip("]")) for e in errors}
    assert flagged == {(first + i, code) for i, (_, code) in enumerate(WRONG_CALLS)}, proc.stdout


def test_mypy_strict_is_clean_on_the_package(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
                           "--cache-dir", str(tmp_path / "cache"), "-p", "corvane"],
                          capture_output=True, text=True, cwd=tmp_path)
    assert proc.stderr == "", proc.stderr
    assert proc.returncode == 0 and proc.stdout == "", proc.stdout
