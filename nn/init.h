// Seeded weight initialisation shared by Linear and Embedding.
#pragma once

#include <cstdint>

#include "core/matrix.h"

namespace corvane::nn {

// [rows, cols] of N(0, 0.02) samples in row-major order, reproducible bit for bit from seed.
Matrix init_normal(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed);

}  // namespace corvane::nn
