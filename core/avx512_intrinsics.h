// <immintrin.h> for the files compiled with -mavx512f. GCC 12 flags the deliberately undefined
// pass-through operand inside its own AVX-512 intrinsics (_mm512_undefined_epi32) as uninitialised;
// the header alone is exempted.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
