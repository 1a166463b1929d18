// A shared parallel loop with a fixed rule for exceptions, the thresholds from which an OpenMP
// region pays off, and the team size every region of the library takes.
#pragma once

#include <cstdint>
#include <exception>

#include "core/precision.h"

namespace corvane::detail {
// Element-wise loops: one region pays off from about this many floats.
inline constexpr std::int64_t kParallelElements = 1 << 15;
// Row loops: rows x cols work from which a region pays off.
inline constexpr std::int64_t kParallelWork = 1 << 15;

// Teams fitted to the cores actually free. Every member of an OpenMP team must reach the barrier that
// ends a region (and the products' teams meet at every k block), so one member kept off its core by
// another process holds up the whole team while the rest spin-wait for it; two jobs side by side then
// lose far more than half their speed. TeamGovernor watches how long the process's threads have been
// runnable but waiting for a core (the kernel's run-queue delay): when they waited more than kBusy of
// the time over a window, the team is halved; after a hold it tries the larger team again, and each
// failed try doubles the hold. Splitting never changes a result, so the size may change between regions.
class TeamGovernor {
 public:
  static constexpr double kWindow = 0.05;  // seconds over which the delay is judged
  static constexpr double kBusy = 0.25;    // waiting thread-seconds per second that mean "taken"
  static constexpr double kFirstHold = 0.1, kLongestHold = 1.6;  // seconds before trying again

  // The team size from time `now` on, at most `most`, given `delay`: the process's threads' total
  // run-queue delay so far (both in seconds, from any fixed origin).
  int update(double now, double delay, int most);
  // When update next has something to judge; calls before then return the same size.
  double next_look() const { return reduced_ && !trying_ ? until_ : since_ + kWindow; }

 private:
  int team_ = 0;          // 0 until the first update
  bool reduced_ = false;  // team_ is below `most`
  bool trying_ = false;   // a larger team is on trial for this window
  double since_ = 0.0, delay_at_since_ = 0.0, hold_ = kFirstHold, until_ = 0.0;
};

// The team size for the next region the calling thread starts: omp_get_max_threads(), fitted by a
// process-wide TeamGovernor (on Linux, where the kernel reports run-queue delays). Inside a region,
// or when fitting is off, simply omp_get_max_threads().
int team_threads();
// Team fitting is on by default; tests that count threads switch it off.
void set_team_fitting(bool on);
// The process's threads' total run-queue delay in seconds, or a negative value where unknown.
double process_run_delay();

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
