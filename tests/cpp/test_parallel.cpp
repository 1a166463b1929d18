#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/gemm.h"
#include "core/parallel.h"

namespace {

using corvane::detail::parallel_for;
using corvane::detail::parallel_ranges;
using corvane::detail::Schedule;
using corvane::detail::TeamGovernor;

// Tests that count threads need the runtime's full team whatever else runs on the machine: fitting
// is off for the whole binary, and on only inside the tests of it below.
class TeamFittingOff : public ::testing::Environment {
 public:
  void SetUp() override { corvane::detail::set_team_fitting(false); }
};
[[maybe_unused]] const auto* const kTeamFittingOff = ::testing::AddGlobalTestEnvironment(new TeamFittingOff);

// Runs parallel_for over n indices where the indices in `failing` throw their own index as the
// message; the lowest failing index sleeps first, so on several threads it fails last in time.
// Returns the rethrown message ("" when none) and counts every index that ran.
template <Schedule S>
std::string first_error(std::int64_t n, bool parallel, const std::vector<std::int64_t>& failing,
                        std::vector<int>& runs) {
  runs.assign(static_cast<std::size_t>(n), 0);
  try {
    parallel_for<S>(n, parallel, [&](std::int64_t i) {
      ++runs[static_cast<std::size_t>(i)];
      for (std::int64_t f : failing)
        if (f == i) {
          if (f == failing.front()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          throw std::runtime_error(std::to_string(i));
        }
    });
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

struct ErrorCase {
  std::int64_t n;
  std::vector<std::int64_t> failing;  // lowest first
  std::string expected;
};

const std::vector<ErrorCase> kErrorCases = {
    {64, {}, ""},
    {64, {0}, "0"},
    {64, {63}, "63"},
    {64, {5, 17, 40, 63}, "5"},
    {64, {33, 34, 60}, "33"},
    {3, {1, 2}, "1"},
};

template <Schedule S>
void check_error_rule(const char* schedule) {
  for (bool parallel : {false, true})
    for (const ErrorCase& c : kErrorCases) {
      SCOPED_TRACE(std::string(schedule) + (parallel ? " parallel" : " serial") + " n=" + std::to_string(c.n) +
                   " expect '" + c.expected + "'");
      std::vector<int> runs;
      EXPECT_EQ(first_error<S>(c.n, parallel, c.failing, runs), c.expected);
      for (int r : runs) ASSERT_EQ(r, 1);  // every index runs exactly once, failures or not
    }
}

TEST(ParallelFor, RethrowsTheExceptionOfTheLowestFailingIndexStatic) {
  check_error_rule<Schedule::Static>("static");
}

TEST(ParallelFor, RethrowsTheExceptionOfTheLowestFailingIndexDynamic) {
  check_error_rule<Schedule::Dynamic>("dynamic");
}

TEST(ParallelFor, SpreadsOverThreadsOnlyWhenAsked) {
  if (omp_get_max_threads() < 2) GTEST_SKIP() << "one OpenMP thread";
  for (bool parallel : {false, true}) {
    std::atomic<int> max_team{0};
    parallel_for(8, parallel, [&](std::int64_t) {
      int t = omp_get_num_threads();
      int seen = max_team.load();
      while (t > seen && !max_team.compare_exchange_weak(seen, t)) {
      }
    });
    EXPECT_EQ(max_team.load() > 1, parallel);
  }
}

TEST(ParallelRanges, CoverTheIndicesInRangesOfTheGivenSize) {
  struct Case {
    std::int64_t n, size;
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
  };
  const std::vector<Case> cases = {
      {10, 4, {{0, 4}, {4, 8}, {8, 10}}},
      {8, 4, {{0, 4}, {4, 8}}},
      {3, 4, {{0, 3}}},
      {0, 4, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::int64_t, std::int64_t>> got(c.expected.size(), {-1, -1});
    parallel_ranges(c.n, c.size, true, [&](std::int64_t b, std::int64_t e) {
      got.at(static_cast<std::size_t>(b / c.size)) = {b, e};
    });
    EXPECT_EQ(got, c.expected) << "n=" << c.n;
  }
}

// One call of TeamGovernor::update and the team it must answer.
struct Look {
  double now, delay;
  int most, team;
};

// Delays are cumulative thread-seconds; a window is 0.05 s and "taken" means more than 0.25 thread-
// seconds of waiting per second over it.
const std::vector<std::pair<std::string, std::vector<Look>>> kGovernorCases = {
    {"calm windows keep the full team",
     {{0.0, 0.0, 2, 2}, {0.06, 0.001, 2, 2}, {0.12, 0.002, 2, 2}, {5.0, 0.01, 2, 2}}},
    {"a lone busy window between calm ones keeps the full team",
     {{0.0, 0.0, 2, 2},
      {0.06, 0.03, 2, 2},     // 0.5 waiting per second: the first of two
      {0.12, 0.031, 2, 2},    // calm: the count starts again
      {0.18, 0.06, 2, 2},
      {0.24, 0.061, 2, 2}}},
    {"two busy windows in a row halve the team, a calm try restores it",
     {{0.0, 0.0, 4, 4},
      {0.03, 0.03, 4, 4},     // the window is not over yet
      {0.06, 0.03, 4, 4},     // 0.5 waiting per second: the first busy window
      {0.12, 0.06, 4, 2},     // the second: halved
      {0.2, 0.5, 4, 2},       // held for 0.1 s whatever the delay
      {0.23, 0.5, 4, 4},      // trying the full team again
      {0.29, 0.501, 4, 4},    // calm: kept
      {0.35, 0.502, 4, 4}}},
    {"each failed try doubles the hold, up to 1.6 s",
     {{0.0, 0.0, 2, 2},
      {0.06, 0.1, 2, 2},
      {0.12, 0.2, 2, 1},      // taken: hold 0.1 s
      {0.21, 0.2, 2, 1},
      {0.23, 0.2, 2, 2},      // trying
      {0.29, 0.3, 2, 1},      // a try fails on one busy window: hold 0.2 s
      {0.48, 0.3, 2, 1},
      {0.5, 0.3, 2, 2},
      {0.56, 0.4, 2, 1},      // 0.4 s
      {0.97, 0.4, 2, 2},
      {1.03, 0.5, 2, 1},      // 0.8 s
      {1.84, 0.5, 2, 2},
      {1.9, 0.6, 2, 1},       // 1.6 s
      {3.51, 0.6, 2, 2},
      {3.57, 0.7, 2, 1},      // still 1.6 s
      {5.16, 0.7, 2, 1},
      {5.18, 0.7, 2, 2},
      {5.24, 0.7, 2, 2},      // calm: the full team, and the next busy windows hold only 0.1 s
      {5.3, 0.8, 2, 2},
      {5.36, 0.9, 2, 1},
      {5.45, 0.9, 2, 1},
      {5.47, 0.9, 2, 2}}},
    {"a team of one has nothing to give up",
     {{0.0, 0.0, 1, 1}, {0.06, 1.0, 1, 1}, {0.2, 2.0, 1, 1}}},
    {"the full team follows the runtime's size; a reduced one stays within it",
     {{0.0, 0.0, 2, 2},
      {0.01, 0.0, 4, 4},
      {0.06, 0.05, 4, 4},
      {0.12, 0.1, 4, 2},
      {0.13, 0.1, 1, 1},
      {0.25, 0.1, 1, 1},      // nothing larger to try
      {0.26, 0.1, 3, 3}}},
    {"a delay that falls (threads ended) counts as calm",
     {{0.0, 5.0, 2, 2}, {0.06, 1.0, 2, 2}, {0.12, 1.001, 2, 2}}},
};

TEST(TeamGovernor, HalvesTheTeamWhileCoresAreTakenAndTriesAgainAfterGrowingHolds) {
  for (const auto& [name, looks] : kGovernorCases) {
    SCOPED_TRACE(name);
    TeamGovernor g;
    for (const Look& l : looks)
      EXPECT_EQ(g.update(l.now, l.delay, l.most), l.team) << "at " << l.now << " s, delay " << l.delay;
  }
}

TEST(TeamGovernor, NextLookIsTheWindowsEndOrTheHoldsEnd) {
  TeamGovernor g;
  g.update(1.0, 0.0, 2);
  EXPECT_DOUBLE_EQ(g.next_look(), 1.0 + TeamGovernor::kWindow);
  g.update(1.06, 0.1, 2);  // one busy window: judged again after the next
  EXPECT_DOUBLE_EQ(g.next_look(), 1.06 + TeamGovernor::kWindow);
  g.update(1.12, 0.2, 2);  // taken: held
  EXPECT_DOUBLE_EQ(g.next_look(), 1.12 + TeamGovernor::kFirstHold);
  g.update(1.3, 0.2, 2);  // trying: judged after one window
  EXPECT_DOUBLE_EQ(g.next_look(), 1.3 + TeamGovernor::kWindow);
}

// More busy threads than cores, started by the test itself, for `seconds`, while `during` runs.
template <class Fn>
void with_cores_taken(double seconds, Fn during) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  const unsigned n = std::max(2u, std::thread::hardware_concurrency()) + 2;
  for (unsigned t = 0; t < n; ++t)
    busy.emplace_back([&] {
      volatile unsigned long spin = 0;
      while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  during(end);
  stop = true;
  for (auto& t : busy) t.join();
}

#ifdef __linux__
TEST(ProcessRunDelay, GrowsWhileThreadsWaitForACore) {
  const double before = corvane::detail::process_run_delay();
  ASSERT_GE(before, 0.0);
  double during = 0.0;
  with_cores_taken(0.3, [&](auto end) {
    std::this_thread::sleep_until(end);
    during = corvane::detail::process_run_delay();  // before the busy threads end and their figures go
  });
  // At least two threads waited for most of 0.3 s.
  EXPECT_GT(during - before, 0.1);
}

// While the cores are taken the team shrinks, and the products and loops computed meanwhile, by
// whatever team, keep every bit of the one-thread results.
TEST(TeamThreads, ShrinkWhileCoresAreTakenWithoutChangingResults) {
  const int most = omp_get_max_threads();
  if (most < 2) GTEST_SKIP() << "one OpenMP thread";
  constexpr std::uint64_t M = 200, N = 300, K = 400;
  std::vector<float> a(M * K), b(K * N);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.37f * static_cast<float>(i));
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.11f * static_cast<float>(i));
  auto compute = [&](std::vector<float>& c, std::vector<float>& sums) {
    corvane::gemm_f32(false, false, M, N, K, a.data(), K, b.data(), N, c.data(), N, false);
    parallel_for(static_cast<std::int64_t>(M), true, [&](std::int64_t i) {
      float s = 0.0f;
      for (std::uint64_t j = 0; j < N; ++j) s += c[static_cast<std::uint64_t>(i) * N + j] * 0.5f;
      sums[static_cast<std::size_t>(i)] = s;
    });
  };
  std::vector<float> c1(M * N), sums1(M);
  omp_set_num_threads(1);
  compute(c1, sums1);
  omp_set_num_threads(most);

  corvane::detail::set_team_fitting(true);
  int smallest = most, runs = 0;
  bool same = true;
  with_cores_taken(1.0, [&](auto end) {
    while (std::chrono::steady_clock::now() < end) {
      smallest = std::min(smallest, corvane::detail::team_threads());
      std::vector<float> c(M * N), sums(M);
      compute(c, sums);
      same = same && c == c1 && sums == sums1;
      ++runs;
    }
  });
  corvane::detail::set_team_fitting(false);
  EXPECT_LT(smallest, most) << runs << " runs";
  EXPECT_TRUE(same);
  EXPECT_EQ(corvane::detail::team_threads(), most);  // fitting off: the runtime's size again
}
#endif

}  // namespace
