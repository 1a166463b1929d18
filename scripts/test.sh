#!/usr/bin/env bash
# Runs every test: the C++ tests under AddressSanitizer and UBSan, then the Python tests against
# the package installed into .venv, then the C++ library installed and used as a consumer would
# (scripts/test_cpp_install.sh), then each fuzz target for a bounded time. Any failure, a fuzzer
# finding, and a run that collects no test, fail the script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
jobs=$(nproc)

echo "[test] C++ tests (ASan + UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_BUILD_PYTHON=OFF -DCORVANE_BUILD_TESTS=ON -DCORVANE_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error

echo "[test] Python package"
bash scripts/build.sh
echo "[test] Python tests"
unset PYTHONPATH
cd "$root/tests/python"
status=0
"$root/.venv/bin/python" -m pytest -q -p no:cacheprovider . || status=$?
if [[ $status -eq 5 ]]; then
  echo "[test] pytest collected no tests" >&2
  exit 1
fi

echo "[test] the C++ library installed and used by the examples"
PYTHON="$root/.venv/bin/python" bash "$root/scripts/test_cpp_install.sh" || status=$?

echo "[test] fuzz targets, 25 s each (ASan + UBSan)"
cd "$root"
bash scripts/fuzz.sh 25 || status=$?
exit "$status"
