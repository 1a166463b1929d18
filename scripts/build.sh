#!/usr/bin/env bash
# Builds the extension module and installs the package into .venv (pip install .).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
echo "[build] pip install . into .venv"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
