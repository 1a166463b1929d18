/*
 * Chooses the OpenMP team size from how long this process's threads wait for a core.
 * team_threads() periodically passes the summed run-queue delay to the governor, which halves the
 * team under contention and later probes a larger one; between looks, callers reuse the stored
 * answer. Where no delay figures can be read, fitting switches itself off and the full team is
 * used.
 */
#include "core/team.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace corvane::detail {

// With most = 16, sustained contention gives 8; after the hold, 16 is tried for one window. A
// quiet window keeps it, a busy one returns to 8 and doubles the hold up to kLongestHold.
int TeamGovernor::update(double now, double delay, int most) {
  most = std::max(most, 1);
  const auto restart = [&] {
    since_ = now;
    delay_at_since_ = delay;
  };
  if (team_ == 0) restart();
  if (!reduced_) team_ = most;  // a full team follows the runtime's size
  team_ = std::min(team_, most);
  if (reduced_ && !trying_) {
    if (now < until_) return team_;
    // Starts a fresh window so that delay gathered during the hold is not charged to the trial.
    restart();
    if (team_ >= most) {
      reduced_ = false;
      return team_;
    }
    trying_ = true;
    team_ = std::min(most, 2 * team_);
    return team_;
  }
  if (now - since_ < kWindow) return team_;
  // Average number of threads waiting: 0.3 s of delay over 0.1 s is 3. The sum can fall when a
  // thread ends, hence the floor at zero.
  const double busy = std::max(0.0, delay - delay_at_since_) / (now - since_);
  restart();
  const bool taken = busy > kBusy && team_ > 1;
  busy_windows_ = taken ? busy_windows_ + 1 : 0;
  // A trial fails on one busy window; otherwise kBusyWindows consecutive ones are needed.
  if (taken && (trying_ || busy_windows_ >= kBusyWindows)) {
    busy_windows_ = 0;
    hold_ = trying_ ? std::min(2 * hold_, kLongestHold) : kFirstHold;
    team_ = std::max(1, team_ / 2);
    reduced_ = true;
    trying_ = false;
    until_ = now + hold_;
  } else if (trying_) {
    trying_ = false;
    hold_ = kFirstHold;
    reduced_ = team_ < most;
    until_ = now + hold_;
  }
  return team_;
}

double process_run_delay() {
#ifdef __linux__
  // Field two of each thread's schedstat: nanoseconds spent runnable on a run queue, not running.
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1.0;
  double total = 0.0;
  bool any = false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", entry->d_name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // the thread has ended meanwhile
    char text[128];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) continue;
    const char* end = text + got;
    const char* space = std::find(static_cast<const char*>(text), end, ' ');
    unsigned long long waited = 0;
    if (space == end || std::from_chars(space + 1, end, waited).ec != std::errc()) continue;
    total += static_cast<double>(waited) * 1e-9;
    any = true;
  }
  closedir(dir);
  // Keeps "no figures" apart from a genuine total of zero.
  return any ? total : -1.0;
#else
  return -1.0;
#endif
}

namespace {
std::atomic<bool> g_fitting{true};
// The governor's last answer when it is below the runtime's size, else 0 (the full team).
std::atomic<int> g_reduced_team{0};
std::atomic<double> g_next_look{0.0};
std::atomic_flag g_updating = ATOMIC_FLAG_INIT;  // one thread consults the governor at a time
TeamGovernor g_governor;

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int fitted(int reduced, int most) { return reduced == 0 ? most : std::min(reduced, most); }
}  // namespace

void set_team_fitting(bool on) { g_fitting.store(on, std::memory_order_relaxed); }

int team_threads() {
  const int most = omp_get_max_threads();
  if (most <= 1 || !g_fitting.load(std::memory_order_relaxed) || omp_in_parallel()) return most;
  const int reduced = g_reduced_team.load(std::memory_order_relaxed);
  const double now = seconds_now();
  // The time test must come first: the flag is then taken only when a look is due, and both paths
  // below clear it. The acquire and release pair also protects the governor's plain fields.
  if (now < g_next_look.load(std::memory_order_relaxed) || g_updating.test_and_set(std::memory_order_acquire))
    return fitted(reduced, most);
  const double delay = process_run_delay();
  if (delay < 0.0) {
    g_fitting.store(false, std::memory_order_relaxed);  // no run-queue figures here: always the full team
    g_updating.clear(std::memory_order_release);
    return most;
  }
  const int team = g_governor.update(now, delay, most);
  // A full team is stored as 0, not as its size, so later calls follow a changed runtime maximum.
  g_reduced_team.store(team < most ? team : 0, std::memory_order_relaxed);
  g_next_look.store(g_governor.next_look(), std::memory_order_relaxed);
  g_updating.clear(std::memory_order_release);
  return team;
}

}  // namespace corvane::detail
