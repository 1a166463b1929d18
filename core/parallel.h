// A shared parallel loop with a fixed rule for exceptions, and the thresholds from which an OpenMP
// region pays off. Every region takes its team size from team_threads() (core/team.h).
#pragma once

#include <cstdint>
#include <exception>

#include "core/precision.h"
#include "core/team.h"

namespace corvane::detail {
// Element-wise loops: one region pays off from about this many floats.
inline constexpr std::int64_t kParallelElements = 1 << 15;
// Row loops: rows x cols work from which a region pays off.
inline constexpr std::int64_t kParallelWork = 1 << 15;

// Static: equal index ranges per thread, for iterations of equal cost. Dynamic: one index at a
// time to whichever thread is free, for few iterations of uneven cost.
enum class Schedule { Static, Dynamic };

// body(i) for every i in [0, n), spread over OpenMP threads when `parallel` holds (else the calling
// thread runs them in order). Every index runs exactly once, so splitting never changes a result.
// An exception leaves no index unrun; when the loop is done, the exception of the lowest failing
// index is rethrown on the calling thread, whatever the threads' timing.
template <Schedule S = Schedule::Static, class Body>
void parallel_for(std::int64_t n, bool parallel, Body&& body) {
  std::exception_ptr error;
  std::int64_t error_at = n;
  // Worker threads take the calling thread's product precision for the loop: set once per thread of
  // the team, not per index (a thread-local access per row costs more than a short row's work).
  const Precision precision = matmul_precision();
  const auto run = [&](std::int64_t i) {
    try {
      body(i);
    } catch (...) {
#pragma omp critical(corvane_parallel_for_error)
      if (i < error_at) {
        error_at = i;
        error = std::current_exception();
      }
    }
  };
  const int threads = parallel ? team_threads() : 1;
  if (threads <= 1) {
    for (std::int64_t i = 0; i < n; ++i) run(i);
  } else {
#pragma omp parallel num_threads(threads)
    {
      const PrecisionScope scope(precision);
      if constexpr (S == Schedule::Static) {
#pragma omp for schedule(static)
        for (std::int64_t i = 0; i < n; ++i) run(i);
      } else {
#pragma omp for schedule(dynamic)
        for (std::int64_t i = 0; i < n; ++i) run(i);
      }
    }
  }
  if (error) std::rethrow_exception(error);
}

// body(b, e) for the consecutive ranges [b, e) of `size` indices (the last one shorter) that cover
// [0, n), one parallel_for index each.
template <class Body>
void parallel_ranges(std::int64_t n, std::int64_t size, bool parallel, Body&& body) {
  parallel_for((n + size - 1) / size, parallel,
               [&](std::int64_t r) { body(r * size, r * size + size < n ? r * size + size : n); });
}
}  // namespace corvane::detail
