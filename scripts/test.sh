#!/usr/bin/env bash
# Runs every test: the C++ tests under AddressSanitizer and UBSan, then the Python tests.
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
  ctest --test-dir build/asan --output-on-failure

echo "[test] Python package"
bash scripts/build.sh
echo "[test] Python tests"
cd tests/python
"$root/.venv/bin/python" -m pytest -q -p no:cacheprovider .
