#!/usr/bin/env bash
# Fuzzes the file readers with libFuzzer under AddressSanitizer and UBSan: the safetensors reader and the
# binary stream loader (C++, built with clang into build/fuzz), and the Hugging Face config reader, the
# Hugging Face shard index with its shards, and the training-checkpoint directory loader (Python, through
# atheris, against the package installed in .venv). Each target starts from its seed corpus in
# fuzz/corpus/ and runs for SECONDS (default 25); new inputs it finds go to build/fuzz/corpus/, findings to
# build/fuzz/findings/ and fail the script. Sets up what the machine lacks first (scripts/setup.sh).
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
#   TARGET: safetensors_reader stream_loader hf_config hf_index checkpoint_dir
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
seconds=${1:-25}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(safetensors_reader stream_loader hf_config hf_index checkpoint_dir)
build=build/fuzz
python_targets=" hf_config hf_index checkpoint_dir "

# The Python readers are fuzzed in the installed package: install it when .venv has none yet.
native=() python=()
for t in "${targets[@]}"; do
  if [[ $python_targets == *" $t "* ]]; then python+=("$t"); else native+=("fuzz_$t"); fi
done
if ((${#python[@]})) && ! .venv/bin/python -c "import corvane" >/dev/null 2>&1; then
  bash scripts/build.sh
fi

if ((${#native[@]})); then
  CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_PYTHON=OFF \
    -DCORVANE_BUILD_FUZZ=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target "${native[@]}"
fi

# A single allocation above the RSS limit is reported as a finding: no input of max_len bytes may ask for one.
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${targets[@]}"; do
  work="$build/corpus/$t" findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1
         -artifact_prefix="$findings/")
  [[ $t != stream_loader ]] && flags+=(-dict=fuzz/json.dict)
  echo "[fuzz] $t for ${seconds}s"
  if [[ $python_targets == *" $t "* ]]; then
    .venv/bin/python "fuzz/$t.py" "${flags[@]}" "$work" "fuzz/corpus/$t"
  else
    "$build/fuzz_$t" "${flags[@]}" "$work" "fuzz/corpus/$t"
  fi
done
