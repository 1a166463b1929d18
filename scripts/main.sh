#!/usr/bin/env bash
# Main job: set up, build and install, then fit the example regression with the installed module.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh
unset PYTHONPATH
cd "$root/examples"
"$root/.venv/bin/python" fit_regression.py
