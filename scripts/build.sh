#!/usr/bin/env bash
# Builds and installs the Python package into .venv (pip install .).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation . 
