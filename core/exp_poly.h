// The polynomial exp of bfloat16 mode's softmax, shared by its eight- and sixteen-lane loops
// (core/vector_math.cpp, core/activations_avx512.cpp): exp(x) as 2^k · e^r with k = round(x / ln 2)
// and r = x - k ln 2 (ln 2 in two parts), e^r by a degree-6 polynomial on [-ln2/2, ln2/2]; 0 below
// kExpLo (where 2^k would leave the normal range).
#pragma once

namespace corvane::detail {

inline constexpr float kExpLo = -87.33654f;
inline constexpr float kExpHi = 88.37626f;
inline constexpr float kLog2e = 1.44269504f;
inline constexpr float kLn2Hi = 0.693359375f;
inline constexpr float kLn2Lo = -2.12194440e-4f;
// e^r ≈ 1 + r + r²·(((((p0·r + p1)·r + p2)·r + p3)·r + p4)·r + p5)
inline constexpr float kExpP[] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                  4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

}  // namespace corvane::detail
