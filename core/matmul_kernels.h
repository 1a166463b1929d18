// Reference kernels, public API but not the engine's path: operations and optimizers multiply through core/gemm.h.
// Cache-blocked float32 products with a fixed per-element accumulation order.
// C += A*B on raw row-major arrays: A(i,k) at i*lda+k, B(k,j) at k*ldb+j, C(i,j) at i*ldc+j.
#pragma once

#include <cstdint>

#include "core/matrix.h"

// Serial: recursive halving down to 128, then 48-blocks.
Matrix matmul_optimized(const Matrix& A, const Matrix& B);
// OpenMP over 128 x 128 output tiles (dynamic schedule).
Matrix matmul_optimized_parallel(const Matrix& A, const Matrix& B);
Matrix matmul(const Matrix& a, const Matrix& b);

void matmul_recursive(float* C, const float* A, const float* B, std::uint64_t M, std::uint64_t N,
                      std::uint64_t K, std::uint64_t lda, std::uint64_t ldb, std::uint64_t ldc);
void matmul_blocked(float* C, const float* A, const float* B, std::uint64_t M, std::uint64_t N,
                    std::uint64_t K, std::uint64_t lda, std::uint64_t ldb, std::uint64_t ldc);
// One block (the product code passes at most 48 x 48 x 48; larger sizes are handled too): one
// eight-lane FMA dot product per element.
void matmul_micro_kernel(float* C, const float* A, const float* B, std::uint64_t m, std::uint64_t n,
                         std::uint64_t k, std::uint64_t lda, std::uint64_t ldb, std::uint64_t ldc);
