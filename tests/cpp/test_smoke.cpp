/*
 * Multiplies 2x3 and 3x4 matrices of ones; each entry sums three products of 1, giving 3.
 */
#include <gtest/gtest.h>

#include "core/matmul_kernels.h"

TEST(Smoke, ProductOfOnes) {
  Matrix a(2, 3, 1.0f), b(3, 4, 1.0f);
  Matrix c = matmul_optimized(a, b);
  EXPECT_EQ(c(1, 3), 3.0f);
}
