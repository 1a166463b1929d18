// Activations over float arrays, vectorised through the vector exp and tanh and split across threads
// when large: GELU (tanh form; the forward is Matrix::apply_gelu's formula, the backward the gelu
// operation's slope) and the row softmax of Matrix::apply_softmax.
#pragma once

#include <cstdint>

namespace corvane::detail {

// The tanh form's constants, shared by these kernels and Matrix::apply_gelu_derivative.
inline constexpr float kGeluC = 0.7978846f;  // nearest float to sqrt(2/pi)
inline constexpr float kGeluA = 0.044715f;
inline constexpr float kGeluSlopeA = 0.134145f;  // 3 * kGeluA, as the slope uses it

// y[k] = (tanh(0.7978846 * fma(x², 0.044715·x, x)) + 1) * 0.5 * x; x and y may be the same array.
void gelu_forward(const float* x, float* y, std::int64_t n);
// d[k] = (v·q + p) * g[k] with v = x[k], t = tanh((0.044715·v·v·v + v)·0.7978846), p = (1 + t)·0.5,
// q = 0.5·(1 − t·t)·0.7978846·(0.134145·v·v + 1). d may be the same array as g.
void gelu_backward(const float* x, const float* g, float* d, std::int64_t n);

// bfloat16 mode's GELU: the same formulas with tanh as a rational function (within a few float32 ulps
// of tanh, far inside bfloat16's rounding), inline and vectorised, about twice as fast as the vector
// tanh. Its results differ from gelu_forward's in the last bits, so float32 mode never uses it.
void gelu_forward_fast(const float* x, float* y, std::int64_t n);
// Both at once from one fast tanh (bfloat16 mode's recomputing backward): y[k] as gelu_forward_fast
// gives it, bit for bit, and d[k] = gelu'(x[k])·g[k] as gelu_backward's formula. d may be g; y is apart.
void gelu_forward_backward_fast(const float* x, const float* g, float* y, float* d, std::int64_t n);

// Their sixteen-lane forms (core/activations_avx512.cpp; where the CPU has AVX-512F), with the same
// bits, which the two above run when they can; and a test hook that turns off (true) or on every
// sixteen-lane form of this file.
void gelu_forward_fast_avx512(const float* x, float* y, std::int64_t n);
void gelu_forward_backward_fast_avx512(const float* x, const float* g, float* y, float* d, std::int64_t n);
void disable_activations_avx512(bool off);

// The same two rounded to bfloat16 as the products read them (the bits of to_bf16 of the float forms),
// on one thread (callers split rows or columns across threads). gelu_forward_fast_bf16: y[k] rounded.
// gelu_forward_backward_fast_bf16: y[k] rounded, and d[k] as gelu_forward_backward_fast gives it
// written as a float to d (which may be g) when d is given, rounded to dr when dr is given, and added
// into sums[k] when sums is given (a bias's gradient summed row by row).
void gelu_forward_fast_bf16(const float* x, std::uint16_t* y, std::int64_t n);
void gelu_forward_backward_fast_bf16(const float* x, const float* g, std::uint16_t* y, float* d, std::uint16_t* dr,
                                     float* sums, std::int64_t n);

// bfloat16 mode's softmax of one attention row r[0, n) whose visible keys are [0, g) and [w0, e)
// (g <= w0 <= e <= n): those scores times scale, shifted by their maximum, through exp_shift_sum_fast's
// polynomial exp and multiplied by the reciprocal of their sum; every other entry set to 0. On sixteen
// lanes where the CPU has AVX-512F (the same values but for the order in which the sum adds them).
void softmax_row_fast(float* r, std::int64_t n, std::int64_t g, std::int64_t w0, std::int64_t e, float scale);
void softmax_row_fast_avx512(float* r, std::int64_t n, std::int64_t g, std::int64_t w0, std::int64_t e, float scale);

// Row-wise softmax of the [rows, cols] array x into y (x and y may be the same array): per row the
// maximum m, y = exp(x - m) and its sum s, then y * (1 / s).
void softmax_rows(const float* x, float* y, std::int64_t rows, std::int64_t cols);

}  // namespace corvane::detail
