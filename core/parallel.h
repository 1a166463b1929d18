// Thresholds for OpenMP regions: below them a region costs more than the loop.
#pragma once

#include <cstdint>

namespace corvane::detail {
// Element-wise loops: one region pays off from about this many floats.
inline constexpr std::int64_t kParallelElements = 1 << 15;
// Row loops: rows x cols work from which a region pays off.
inline constexpr std::int64_t kParallelWork = 1 << 15;
}  // namespace corvane::detail
