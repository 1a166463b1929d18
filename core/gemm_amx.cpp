// AMX block kernel of the bf16 GEMM; this file alone is compiled with -mamx-tile -mamx-bf16 and runs
// only after a run-time CPU check and Linux's grant of the tile state.
#include <immintrin.h>

#include <cstring>

#include "core/gemm_bf16.h"

namespace corvane::detail {

namespace {

// Palette 1: tiles 0-3 hold the 2 x 2 float sums of a 32 x 32 block (16 rows of 64 bytes each),
// tiles 4-5 two 16 x 32 bfloat16 row slices of A, tiles 6-7 two 16-pair slices of B panels.
struct alignas(64) TileConfig {
  std::uint8_t palette = 1;
  std::uint8_t start_row = 0;
  std::uint8_t reserved[14] = {};
  std::uint16_t colsb[16] = {};
  std::uint8_t rows[16] = {};
};

TileConfig make_config() {
  TileConfig cfg;
  for (int t = 0; t < 8; ++t) {
    cfg.colsb[t] = 64;
    cfg.rows[t] = 16;
  }
  return cfg;
}

}  // namespace

void amx_begin() {
  static const TileConfig cfg = make_config();
  _tile_loadconfig(&cfg);
}

void amx_end() { _tile_release(); }

void bf16_block_amx(const std::uint16_t* a, std::uint64_t a_stride, std::uint64_t, const std::uint16_t* b0,
                    const std::uint16_t* b1, std::uint64_t k0, std::uint64_t k1, float* tile, std::uint64_t ldt,
                    const float* init, std::uint64_t ld_init) {
  if (init != nullptr) {
    const std::uint64_t stride = ld_init * sizeof(float);
    const float* low = init + 16 * ld_init;
    _tile_loadd(0, init, stride);
    _tile_loadd(1, init + 16, stride);
    _tile_loadd(2, low, stride);
    _tile_loadd(3, low + 16, stride);
  } else {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
  }
  const std::uint64_t a_bytes = a_stride * sizeof(std::uint16_t);
  const std::uint16_t* a_low = a + 16 * a_stride;
  for (std::uint64_t k = k0; k < k1; k += 32) {
    // B's tiles pass through once per block (from the second-level cache) while A's block is reused
    // by every pair of panels: loaded with the streaming hint, B does not evict A from the first level
    // (faster here than B prefetched into the first level).
    _tile_loadd(4, a + k, a_bytes);
    _tile_loadd(5, a_low + k, a_bytes);
    _tile_stream_loadd(6, b0 + k * 16, 64);
    _tile_stream_loadd(7, b1 + k * 16, 64);
    _tile_dpbf16ps(0, 4, 6);
    _tile_dpbf16ps(1, 4, 7);
    _tile_dpbf16ps(2, 5, 6);
    _tile_dpbf16ps(3, 5, 7);
  }
  const std::uint64_t stride = ldt * sizeof(float);
  _tile_stored(0, tile, stride);
  _tile_stored(1, tile + 16, stride);
  _tile_stored(2, tile + 16 * ldt, stride);
  _tile_stored(3, tile + 16 * ldt + 16, stride);
}

}  // namespace corvane::detail
