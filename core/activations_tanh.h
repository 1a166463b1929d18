// The rational tanh of bfloat16 mode's GELU, shared by its eight- and sixteen-lane loops
// (core/activations.cpp, core/activations_avx512.cpp): tanh(x) as a 13/6 rational function of x
// inside (-7.90531, 7.90531), exactly ±1 outside (as tanh is to float precision: the slope 1 - tanh²
// then vanishes as it should), and x itself below 0.0004 where tanh(x) = x to float precision.
#pragma once

namespace corvane::detail {

inline constexpr float kTanhEdge = 7.90531110763549805f;
inline constexpr float kTanhP[] = {-2.76076847742355e-16f, 2.00018790482477e-13f, -8.60467152213735e-11f,
                                   5.12229709037114e-08f,  1.48572235717979e-05f, 6.37261928875436e-04f,
                                   4.89352455891786e-03f};
inline constexpr float kTanhQ[] = {1.19825839466702e-06f, 1.18534705686654e-04f, 2.26843463243900e-03f,
                                   4.89352518554385e-03f};

}  // namespace corvane::detail
