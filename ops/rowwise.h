// Loop drivers for the operations' host kernels: a flat element loop, a row loop and column blocks,
// each a use of detail::parallel_for split across threads only when the work reaches a threshold.
// Each index is handled by exactly one iteration, so splitting never changes a per-element formula
// or a per-row summation order.
// File-local like ops/graph.h: include only from ops .cpp files.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "core/matrix.h"
#include "core/parallel.h"

namespace corvane::ops {
namespace {

// A matrix's element, row and column counts as loop bounds.
inline std::int64_t count(const Matrix& m) { return static_cast<std::int64_t>(m.size()); }
inline std::int64_t irows(const Matrix& m) { return static_cast<std::int64_t>(m.rows()); }
inline std::int64_t icols(const Matrix& m) { return static_cast<std::int64_t>(m.cols()); }

// Element work per float for the transcendental activations, relative to a plain add.
inline constexpr std::int64_t kTranscendentalCost = 8;

// body(k) for every flat index k in [0, n). `cost` scales the threshold for heavier bodies.
// The body is not under `simd`: GCC does not vectorise a lambda body under the combined `parallel for simd`.
template <class Body>
inline void for_each_element(std::int64_t n, Body body, std::int64_t cost = 1) {
  corvane::detail::parallel_for(n, n * cost >= corvane::detail::kParallelElements, body);
}

// body(i) for every row i of a [rows, cols] operand.
template <class Body>
inline void for_each_row(std::int64_t rows, std::int64_t cols, Body body) {
  corvane::detail::parallel_for(rows, rows * cols >= corvane::detail::kParallelWork, body);
}

// body(j0, j1) over column blocks [j0, j1) of a [rows, cols] operand: for column reductions that
// must add rows in row order, each block owning its columns entirely. Blocks are whole groups of 16
// columns (vector-friendly), two per thread: every block is a full pass down the rows, so wide
// blocks keep each row's slice long enough for the prefetchers (four narrower ones took twice as long).
template <class Body>
inline void for_each_column_block(std::int64_t rows, std::int64_t cols, Body body) {
  constexpr std::int64_t kGroup = 16;
  const std::int64_t groups = (cols + kGroup - 1) / kGroup;
  const std::int64_t blocks = std::min<std::int64_t>(groups, 2 * omp_get_max_threads());
  const bool parallel = rows * cols >= corvane::detail::kParallelWork && blocks > 1;
  corvane::detail::parallel_for(blocks, parallel, [&](std::int64_t b) {
    body(groups * b / blocks * kGroup, std::min(cols, groups * (b + 1) / blocks * kGroup));
  });
}

}  // namespace
}  // namespace corvane::ops
