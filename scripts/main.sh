#!/usr/bin/env bash
# Main job: set up, build and install, then train a byte-level GPT with the defaults of
# `python -m corvane.train` (checkpoint, loss curve and a closing sample under runs/bytegpt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh
unset PYTHONPATH
"$root/.venv/bin/python" -m corvane.train "$@"
