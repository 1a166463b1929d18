// Vectorised exp, log and tanh over float arrays, through the C library's vector variants (libmvec,
// AVX2: eight floats per call). Every element, including a tail shorter than eight, goes through the
// same vector routine, so a result never depends on where a parallel split put the element.
// Accuracy is that of libmvec (a few ulp); NaN, infinities and underflow follow the scalar functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::detail {

// out[k] = f(in[k]) for k in [0, n); in and out may be the same array. Serial: callers split the work.
void vexp(const float* in, float* out, std::int64_t n);
void vlog(const float* in, float* out, std::int64_t n);
void vtanh(const float* in, float* out, std::int64_t n);

// Row kernels. Both leave masked-out or empty rows to the caller.
// The floor a softmax row's maximum starts from: below every score the attention products give.
inline constexpr float kNoMax = -1e30f;
// Largest element of x[0, n), or `floor` when every element is below it (n may be 0).
float row_max(const float* x, std::int64_t n, float floor);
// x[j] = exp(x[j] - m) for j in [0, n); returns the sum of the new values.
float exp_shift_sum(float* x, std::int64_t n, float m);
// The same through an inline polynomial exp (within 2 ulps of expf; below -87.33 the result is 0, so
// exp(-inf) = 0; NaN stays NaN), several times cheaper than the library's. Its results differ from
// exp_shift_sum's in the last bits, so only bfloat16 mode's softmax uses it.
float exp_shift_sum_fast(float* x, std::int64_t n, float m);
// Sum of a[j] * b[j], j in [0, n).
float dot(const float* a, const float* b, std::int64_t n);
// For k < count: the sum over q < n of srcs[q][k] * factors[q], added in order (the plain loop's
// products and sums, so its bits), into first[k] and, when given, second[k], in one pass. A
// destination may be one of the sources element for element: each is read before it is written.
void scaled_sum(const float* const* srcs, const float* factors, std::size_t n, std::int64_t count, float* first,
                float* second);

}  // namespace corvane::detail
