#!/usr/bin/env bash
# Every performance figure against its peer in one run: product throughput against NumPy's matmul,
# then training step, inference, peak memory and attention scaling against PyTorch eager, then the
# training step on 2 MPI ranks against 1 process.
# Extra arguments go to bench_train.py (e.g. --rounds 1 --skip-gpt2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
py="$root/.venv/bin/python"
echo "[bench] build (Release, module and C++ drivers) in build/bench"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
cmake --build build/bench -j "$(nproc)"
unset PYTHONPATH
echo "[bench] products: corvane gemm against NumPy matmul"
"$py" bench/bench_products.py --build build/bench
echo "[bench] GPT training, inference, memory, attention: corvane against PyTorch"
PYTHONPATH="$root/build/bench" "$py" bench/bench_train.py "$@"
echo "[bench] a GPT written in Python (corvane.models.GPT) against nn.GPT2"
PYTHONPATH="$root/build/bench:$root/python" "$py" bench/bench_python_model.py
echo "[bench] data-parallel training step: 2 MPI ranks against 1 process"
PYTHONPATH="$root/build/bench:$root/python" "$py" bench/bench_distributed.py
