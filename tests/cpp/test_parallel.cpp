#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.h"

namespace {

using corvane::detail::parallel_for;
using corvane::detail::parallel_ranges;
using corvane::detail::Schedule;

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

}  // namespace
