// The team size every OpenMP region of the library takes, fitted to the cores actually free. Kept apart
// from the parallel loop so that code built without OpenMP (the Python bindings) can reach the switch.
#pragma once

namespace corvane::detail {
// Teams fitted to the cores actually free. Every member of an OpenMP team must reach the barrier that
// ends a region (and the products' teams meet at every k block), so one member kept off its core by
// another process holds up the whole team while the rest spin-wait for it; two jobs side by side then
// lose far more than half their speed. TeamGovernor watches how long the process's threads have been
// runnable but waiting for a core (the kernel's run-queue delay): when they waited more than kBusy of
// the time over kBusyWindows windows in a row, the team is halved; after a hold it tries the larger team
// again for one window, and each failed try doubles the hold. A lone busy window is not enough: alone on
// the machine, a kernel thread or a short process now and then takes a core for a few milliseconds, and
// halving the team for each of those cost a lone job several percent. Splitting never changes a result,
// so the size may change between regions.
class TeamGovernor {
 public:
  static constexpr double kWindow = 0.05;  // seconds over which the delay is judged
  static constexpr double kBusy = 0.25;    // waiting thread-seconds per second that mean "taken"
  static constexpr int kBusyWindows = 2;   // busy windows in a row before a full team is halved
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
  int busy_windows_ = 0;  // busy windows in a row so far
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
}  // namespace corvane::detail
