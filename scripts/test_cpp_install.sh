#!/usr/bin/env bash
# Uses the C++ library as a consumer would. For the static and then the shared library: configure, build
# and install into a temporary prefix; compile every installed header on its own; build each example of
# examples/cpp/ out of tree, from a directory holding only its CMakeLists.txt and source, with
# find_package(corvane), and the custom operation example with pkg-config. One more program takes the
# library in by FetchContent from this source tree. Then tests/cpp_install runs the examples against the
# Python package: checkpoints both ways, logits, losses and generated ids, bit for bit.
# Python: $PYTHON (default .venv/bin/python), which must import _corvane and corvane.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-$root/.venv/bin/python}
jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; return 1; }; }

for kind in static shared; do
  shared=OFF
  [[ $kind == shared ]] && shared=ON
  prefix=$work/prefix-$kind
  bin=$work/bin-$kind
  mkdir -p "$bin"
  echo "[cpp-install] $kind library: build, install into a temporary prefix"
  quiet cmake -S "$root" -B "$work/build-$kind" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_PYTHON=OFF \
    -DBUILD_SHARED_LIBS=$shared "${launcher[@]}"
  quiet cmake --build "$work/build-$kind" -j "$jobs"
  quiet cmake --install "$work/build-$kind" --prefix "$prefix"

  if [[ $kind == static ]]; then
    echo "[cpp-install] every installed header compiles on its own"
    (cd "$prefix/include" && find corvane -name '*.h') | sort |
      xargs -P "$jobs" -I{} sh -c "echo '#include <{}>' | g++ -std=c++20 -fsyntax-only -x c++ - \
        -I'$prefix/include' -I'$prefix/include/corvane' || { echo 'in {}' >&2; exit 255; }"
  fi

  echo "[cpp-install] examples against the $kind library"
  for example in "$root"/examples/cpp/*/; do
    name=$(basename "$example")
    src=$work/src-$kind/$name
    mkdir -p "$src"
    cp "$example/CMakeLists.txt" "$example"/*.cpp "$src/"
    quiet cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix"
    quiet cmake --build "$src/build" -j "$jobs"
    cp "$src/build/$name" "$bin/"
  done
  pc=$(dirname "$(find "$prefix" -name corvane.pc)")
  # shellcheck disable=SC2046
  g++ -std=c++20 -O2 "$root/examples/cpp/custom_op/custom_op.cpp" -o "$bin/custom_op_pkgconfig" \
    $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs corvane) -Wl,-rpath,"$prefix/lib"
done

echo "[cpp-install] FetchContent from the source tree"
fetch=$work/fetch
mkdir -p "$fetch"
cp "$root/examples/cpp/custom_op/custom_op.cpp" "$fetch/"
cat >"$fetch/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(fetch_corvane LANGUAGES CXX)
include(FetchContent)
FetchContent_Declare(corvane SOURCE_DIR "$root")
FetchContent_MakeAvailable(corvane)
add_executable(custom_op custom_op.cpp)
target_link_libraries(custom_op PRIVATE corvane::corvane)
EOF
quiet cmake -S "$fetch" -B "$fetch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
quiet cmake --build "$fetch/build" -j "$jobs" --target custom_op
"$fetch/build/custom_op" | grep -q "all gradients agree with finite differences"

echo "[cpp-install] examples against the Python package"
CORVANE_CPP_STATIC_BIN=$work/bin-static CORVANE_CPP_SHARED_BIN=$work/bin-shared \
  "$python" -m pytest -q -p no:cacheprovider "$root/tests/cpp_install"
