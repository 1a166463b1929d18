// bfloat16 values: the upper half of a float32's bits. Conversions shared by every bf16 kernel, so
// all kernel families round the same way.
#pragma once

#include <cstdint>
#include <cstring>

namespace corvane {

// Round to nearest, ties to even; a NaN stays a (quiet) NaN, infinities stay infinite.
inline std::uint16_t to_bf16(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<std::uint16_t>(bits >> 16);
}

inline float from_bf16(std::uint16_t h) {
  const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// f rounded to the nearest bfloat16 value, as a float.
inline float round_bf16(float f) { return from_bf16(to_bf16(f)); }

}  // namespace corvane
