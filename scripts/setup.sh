#!/usr/bin/env bash
# Installs what a fresh machine lacks; quick when everything is already there.
# Result: system headers for the C++ build and a virtual environment in .venv.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# python3-venv and python3-dev: Debian's python3 makes no virtual environment without the one and builds
# no extension module without the other's headers.
# openmpi-bin and libopenmpi-dev: mpirun for data-parallel training, and the headers mpi4py builds against.
# clang, its libFuzzer / sanitizer runtimes and OpenMP build the fuzz targets (scripts/fuzz.sh).
# pkg-config: the C++ install test builds an example through the installed corvane.pc.
apt_packages=(python3-venv python3-dev nlohmann-json3-dev libgtest-dev cmake g++ ninja-build openmpi-bin libopenmpi-dev
  clang libclang-rt-14-dev libomp-14-dev pkg-config)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "[setup] installing ${missing[*]}"
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

venv="$root/.venv"
if [[ ! -x $venv/bin/python ]]; then
  echo "[setup] creating $venv"
  python3 -m venv --system-site-packages "$venv"
fi
py="$venv/bin/python"
# torch is only a test oracle; 2.13.0 is the CPU build kept on this machine's disk.
need=()
"$py" -c "import numpy" 2>/dev/null || need+=(numpy)
"$py" -c "import pybind11" 2>/dev/null || need+=(pybind11)
"$py" -c "import pytest" 2>/dev/null || need+=(pytest)
"$py" -c "import scikit_build_core" 2>/dev/null || need+=(scikit-build-core)
"$py" -c "import cmake" 2>/dev/null || command -v cmake >/dev/null || need+=(cmake)
"$py" -c "import ninja" 2>/dev/null || need+=(ninja)
"$py" -c "import safetensors" 2>/dev/null || need+=(safetensors)
"$py" -c "import threadpoolctl" 2>/dev/null || need+=(threadpoolctl)
"$py" -c "import torch" 2>/dev/null || need+=("torch==2.13.0")
# The training command's progress bar and loss curve.
"$py" -c "import tqdm" 2>/dev/null || need+=(tqdm)
"$py" -c "import matplotlib" 2>/dev/null || need+=(matplotlib)
# corvane.distributed under mpirun (imported only when more than one process runs).
"$py" -c "import mpi4py" 2>/dev/null || need+=(mpi4py)
# Byte-level BPE of the training and sampling commands.
"$py" -c "import tokenizers" 2>/dev/null || need+=(tokenizers)
# Type-checks a user file against the _corvane stubs (tests/python/test_typing.py).
"$py" -c "import mypy" 2>/dev/null || need+=(mypy)
# Oracle of the GPT-2 checkpoint test; this version runs on the torch above and does not pull another.
"$py" -c "import transformers" 2>/dev/null || need+=("transformers==5.27.1")
# Property tests of the Python API, and libFuzzer for the Python config reader.
"$py" -c "import hypothesis" 2>/dev/null || need+=(hypothesis)
"$py" -c "import atheris" 2>/dev/null || need+=(atheris)
if ((${#need[@]})); then
  echo "[setup] pip installing ${need[*]}"
  "$py" -m pip install -q --disable-pip-version-check "${need[@]}"
fi
