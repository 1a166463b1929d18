// Row-vector products y = x · op(B): the decode step of a language model multiplies one token row by
// every weight matrix. Packing B into panels, as gemm_f32 does, would copy each weight once per token;
// these loops read B once, in place, and are bound by memory bandwidth.
#pragma once

#include <cstdint>

namespace corvane {

// y[0, N) = x[0, K) · op(B) (or += with accumulate). op(B)(k, j) is B[k*ldb + j], or B[j*ldb + k]
// when tb. Each y[j] sums its K terms in order of k (tb: in eight lanes, as detail::dot does).
// Large products are split by columns over the threads.
void gemv_f32(bool tb, std::uint64_t N, std::uint64_t K, const float* x, const float* B, std::uint64_t ldb,
              float* y, bool accumulate);

}  // namespace corvane
