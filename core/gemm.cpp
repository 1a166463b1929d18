#include "core/gemm.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/gemv.h"
#include "core/parallel.h"

namespace corvane::detail {

namespace {

bool cpu_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

// Auto until a test forces a family; constant-initialised so products in static initialisers work.
std::atomic<GemmIsa> g_forced_isa{GemmIsa::Auto};

}  // namespace

GemmIsa set_gemm_isa(GemmIsa isa) {
  if (isa == GemmIsa::Avx512 && !cpu_has_avx512()) isa = GemmIsa::Avx2;
  g_forced_isa.store(isa);
  return gemm_isa();
}

GemmIsa gemm_isa() {
  const GemmIsa forced = g_forced_isa.load();
  if (forced != GemmIsa::Auto) return forced;
  static const GemmIsa native = cpu_has_avx512() ? GemmIsa::Avx512 : GemmIsa::Avx2;
  return native;
}

}  // namespace corvane::detail

namespace corvane {
namespace {

using u64 = std::uint64_t;
using Kernel = void (*)(u64, const float*, const float*, float*, u64, bool);
using RowsKernel = void (*)(u64, const float*, u64, const float*, float*, u64, bool);

// Blocking per kernel family: MR x NR register tile; A block MC x KC (shared, outer cache; packed
// only when A is transposed), A micro-panel MR x KC (L1), B block KC x NC (private L2). MC and NC
// are whole panels, so row blocks and column blocks never split a panel. Each family has a packed-A
// kernel and a row kernel that reads A in place.
struct Avx2Family {
  static constexpr u64 mr = detail::kAvx2Mr, nr = detail::kAvx2Nr;
  static constexpr u64 mc = 256 * mr, kc = 256, nc = 24 * nr;
  static constexpr Kernel kernel = detail::gemm_kernel_avx2;
  static constexpr RowsKernel kernel_rows = detail::gemm_kernel_avx2_rows;
};
struct Avx512Family {
  static constexpr u64 mr = detail::kAvx512Mr, nr = detail::kAvx512Nr;
  static constexpr u64 mc = 220 * mr, kc = 448, nc = 14 * nr;
  static constexpr Kernel kernel = detail::gemm_kernel_avx512;
  static constexpr RowsKernel kernel_rows = detail::gemm_kernel_avx512_rows;
};

// Up to this many multiply-adds, packing costs more than it saves: plain loops instead.
constexpr u64 kDirectMacs = 4096;
// Below this many multiply-adds a second thread costs more than it saves.
constexpr u64 kParallelMacs = u64{1} << 20;
// Each thread gets at least this many multiply-adds.
constexpr u64 kMacsPerThread = u64{1} << 19;

constexpr u64 ceil_div(u64 a, u64 b) { return (a + b - 1) / b; }

struct Problem {
  bool ta, tb;
  u64 M, N, K;
  const float* A;
  u64 lda;
  const float* B;
  u64 ldb;
  float* C;
  u64 ldc;
  bool accumulate;
  GemmBand band = GemmBand::Full;
  // Optional epilogue: Y = C + bias (one bias value per column), taken from each finished tile.
  const float* bias = nullptr;
  float* Y = nullptr;
  u64 ldy = 0;
};

// Y = C + bias over rows [i0, i0 + rows) and columns [j0, j0 + cols) of a tile of C that is complete
// (its last k block done), while the tile is still in cache.
inline void bias_epilogue(const Problem& p, u64 i0, u64 j0, u64 rows, u64 cols) {
  const float* b = p.bias + j0;
  for (u64 r = 0; r < rows; ++r) {
    const float* c = p.C + (i0 + r) * p.ldc + j0;
    float* y = p.Y + (i0 + r) * p.ldy + j0;
#pragma omp simd
    for (u64 j = 0; j < cols; ++j) y[j] = c[j] + b[j];
  }
}

// Threads arranged as tm row groups of tn threads. The threads of a group share one packed A block
// and take column blocks of item_panels NR-panels from a shared counter, so a thread that is held
// up simply takes fewer.
struct Plan {
  int threads, tm, tn;
  u64 item_panels;
};

// Picks tm x tn by a rough per-thread cycle count: multiply-adds at 32 per cycle, about a cycle
// per packed element (every row group packs all of its columns of B once per row block), and a
// tenth more multiply-add time when threads share an A block packed partly on other cores. Splitting
// rows keeps each thread's A and B in its own caches; splitting columns avoids packing B twice,
// which wins when there are few rows per thread.
Plan make_plan(int threads, u64 m_panels, u64 n_panels, u64 mr, u64 nr, u64 mc, u64 nc_panels, u64 K) {
  Plan best{threads, 1, threads, 1};
  double best_cost = 0.0;
  for (int tm = 1; tm <= threads; ++tm) {
    if (threads % tm != 0) continue;
    const u64 tn = static_cast<u64>(threads / tm);
    const double rows = static_cast<double>(ceil_div(m_panels, static_cast<u64>(tm)) * mr);
    const double cols = static_cast<double>(ceil_div(n_panels, tn) * nr);
    const double row_blocks = std::ceil(rows / static_cast<double>(mc));
    const double k = static_cast<double>(K);
    const double cost = rows * cols * k / 32.0 * (tn > 1 ? 1.1 : 1.0) + row_blocks * cols * k +
                        rows * k / static_cast<double>(tn);
    if (tm == 1 || cost < best_cost) {
      best_cost = cost;
      // About four blocks per thread for balance, but no narrower than four panels when there is room.
      const u64 floor_panels = std::min<u64>(4, ceil_div(n_panels, tn));
      const u64 item = std::clamp<u64>(ceil_div(n_panels, 4 * tn), floor_panels, nc_panels);
      // A single column range is cut into equal blocks of at most nc_panels.
      const u64 whole = ceil_div(n_panels, ceil_div(n_panels, nc_panels));
      best = Plan{threads, tm, static_cast<int>(tn), tn == 1 ? whole : item};
    }
  }
  return best;
}

// 64-byte aligned scratch that only grows; one per calling thread, reused across products.
class PackBuffer {
 public:
  PackBuffer() = default;
  PackBuffer(const PackBuffer&) = delete;
  PackBuffer& operator=(const PackBuffer&) = delete;
  ~PackBuffer() { std::free(data_); }
  float* reserve(u64 floats) {
    if (floats > capacity_) {
      const u64 bytes = ceil_div(floats * sizeof(float), 64) * 64;
      void* p = std::aligned_alloc(64, bytes);
      if (p == nullptr) throw std::bad_alloc();
      std::free(data_);
      data_ = static_cast<float*>(p);
      capacity_ = floats;
    }
    return data_;
  }

 private:
  float* data_ = nullptr;
  u64 capacity_ = 0;
};

thread_local PackBuffer t_workspace;

// In-register transpose of eight rows of eight floats.
inline void transpose8(__m256 (&v)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
  const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
  const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  v[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  v[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  v[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  v[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  v[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  v[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  v[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  v[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Stores the first Lanes floats of v.
template <u64 Lanes>
inline void store_lanes(float* dst, __m256 v) {
  static_assert(Lanes == 8 || Lanes == 6 || Lanes == 4, "panel widths are 8k, 8k+4 or 8k+6");
  if constexpr (Lanes == 8) {
    _mm256_storeu_ps(dst, v);
  } else {
    _mm_storeu_ps(dst, _mm256_castps256_ps128(v));
    if constexpr (Lanes == 6) _mm_storel_pi(reinterpret_cast<__m64*>(dst + 4), _mm256_extractf128_ps(v, 1));
  }
}

// Panel of W rows, each contiguous along k: dst[k*W + r] = src[r*ld + k] for r < rows, 0 beyond.
// Full panels go through 8 x 8 register transposes, eight k at a time.
template <u64 W>
void pack_rows_kmajor(const float* src, u64 ld, u64 rows, u64 kc, float* dst) {
  if (rows < W) {
    for (u64 k = 0; k < kc; ++k)
      for (u64 r = 0; r < W; ++r) dst[k * W + r] = r < rows ? src[r * ld + k] : 0.0f;
    return;
  }
  constexpr u64 tail_lanes = W % 8 == 0 ? 8 : W % 8;
  const u64 k8 = kc & ~u64{7};
  for (u64 g = 0; g < W; g += 8) {
    for (u64 k = 0; k < k8; k += 8) {
      __m256 v[8];
      // In a partial last group the rows past W re-read row g (in range) and are not stored.
      for (u64 r = 0; r < 8; ++r) v[r] = _mm256_loadu_ps(src + (g + r < W ? g + r : g) * ld + k);
      transpose8(v);
      float* d = dst + k * W + g;
      if (g + 8 <= W)
        for (u64 r = 0; r < 8; ++r) store_lanes<8>(d + r * W, v[r]);
      else
        for (u64 r = 0; r < 8; ++r) store_lanes<tail_lanes>(d + r * W, v[r]);
    }
  }
  for (u64 k = k8; k < kc; ++k)
    for (u64 r = 0; r < W; ++r) dst[k * W + r] = src[r * ld + k];
}

// Panels of W columns: panel q holds dst[q*kc*W + k*W + c] = src[k*ld + q*W + c], 0 past cols.
// Eight source rows at a time are spread over all panels: each panel then receives a contiguous
// run of 8*W floats, which packs cold sources markedly faster than one row across all panels.
template <u64 W>
void pack_cols_kmajor(const float* src, u64 ld, u64 cols, u64 kc, float* dst) {
  constexpr u64 kRows = 8;
  const u64 full = cols / W, rest = cols % W;
  for (u64 k0 = 0; k0 < kc; k0 += kRows) {
    const u64 k1 = std::min(kc, k0 + kRows);
    for (u64 q = 0; q < full; ++q) {
      float* d = dst + q * kc * W;
      for (u64 k = k0; k < k1; ++k) std::memcpy(d + k * W, src + k * ld + q * W, W * sizeof(float));
    }
    if (rest != 0) {
      float* d = dst + full * kc * W;
      for (u64 k = k0; k < k1; ++k) {
        std::memcpy(d + k * W, src + k * ld + full * W, rest * sizeof(float));
        std::memset(d + k * W + rest, 0, (W - rest) * sizeof(float));
      }
    }
  }
}

// MR panels [s0, s1) of the A block op(A)[ic : ic+mc, k0 : k0+kc]; panel s lands at dst + s*kc*MR.
template <class F>
void pack_a_panels(const Problem& p, u64 ic, u64 mc, u64 k0, u64 kc, u64 s0, u64 s1, float* dst) {
  if (s0 >= s1) return;
  const u64 i0 = ic + s0 * F::mr, rows = std::min(mc - s0 * F::mr, (s1 - s0) * F::mr);
  if (p.ta && p.band == GemmBand::KFromRow) {
    // A panel sums only k from its first row on; the k before it are neither packed nor read.
    for (u64 s = s0; s < s1; ++s) {
      const u64 i = ic + s * F::mr, skip = i > k0 ? std::min(kc, i - k0) : 0;
      pack_cols_kmajor<F::mr>(p.A + (k0 + skip) * p.lda + i, p.lda, std::min(F::mr, mc - s * F::mr), kc - skip,
                              dst + (s * kc + skip) * F::mr);
    }
    return;
  }
  if (p.ta) {
    pack_cols_kmajor<F::mr>(p.A + k0 * p.lda + i0, p.lda, rows, kc, dst + s0 * kc * F::mr);
    return;
  }
  for (u64 s = s0; s < s1; ++s) {
    const u64 r0 = (s - s0) * F::mr;
    pack_rows_kmajor<F::mr>(p.A + (i0 + r0) * p.lda + k0, p.lda, std::min(F::mr, rows - r0), kc,
                            dst + s * kc * F::mr);
  }
}

// The B block op(B)[k0 : k0+kc, jc : jc+nc] as NR panels, panel q at dst + q*kc*NR.
template <class F>
void pack_b_panels(const Problem& p, u64 k0, u64 kc, u64 jc, u64 nc, float* dst) {
  if (!p.tb) {
    pack_cols_kmajor<F::nr>(p.B + k0 * p.ldb + jc, p.ldb, nc, kc, dst);
    return;
  }
  for (u64 j0 = 0; j0 < nc; j0 += F::nr)
    pack_rows_kmajor<F::nr>(p.B + (jc + j0) * p.ldb + k0, p.ldb, std::min(F::nr, nc - j0), kc,
                            dst + j0 / F::nr * kc * F::nr);
}

// One tile of C from a packed B panel and an A micro-panel: packed when lda is 0, else MR full rows
// read in place (leading dimension lda). Edge tiles go through a scratch tile so C is never touched
// outside rows x cols.
template <class F>
inline void compute_tile(u64 kc, const float* a, u64 lda, const float* b, float* c, u64 ldc, u64 rows, u64 cols,
                         bool add) {
  auto kernel = [&](float* dst, u64 ld, bool acc) {
    if (lda != 0)
      F::kernel_rows(kc, a, lda, b, dst, ld, acc);
    else
      F::kernel(kc, a, b, dst, ld, acc);
  };
  if (rows == F::mr && cols == F::nr) {
    kernel(c, ldc, add);
    return;
  }
  alignas(64) float tile[F::mr * F::nr];
  kernel(tile, F::nr, false);
  for (u64 r = 0; r < rows; ++r) {
    float* crow = c + r * ldc;
    const float* trow = tile + r * F::nr;
    if (add)
      for (u64 j = 0; j < cols; ++j) crow[j] += trow[j];
    else
      for (u64 j = 0; j < cols; ++j) crow[j] = trow[j];
  }
}

// What one MR row panel (C rows [i, i + rows)) computes against the B block at (pc, kc, jc, nc):
// columns [jc, jc + cols) and summation indices [k0, k1). add: an earlier k block already wrote the
// tile. clear: the panel sums nothing at all, so its tile is zeroed once instead.
struct Span {
  u64 cols, k0, k1;
  bool add, clear;
};

inline Span band_span(const Problem& p, u64 i, u64 rows, u64 pc, u64 kc, u64 jc, u64 nc) {
  const u64 last = i + rows - 1;
  u64 cols = nc, kb = 0, ke = p.K;
  if (p.band == GemmBand::LowerCols) cols = last < jc ? 0 : std::min(nc, last + 1 - jc);
  if (p.band == GemmBand::KUpToRow) ke = std::min(p.K, last + 1);
  if (p.band == GemmBand::KFromRow) kb = std::min(p.K, i);
  const u64 k0 = std::max(pc, kb), k1 = std::min(pc + kc, ke);
  return {cols, k0, k1, p.accumulate || k0 > kb, kb >= ke && pc == 0 && !p.accumulate};
}

inline void clear_tile(float* c, u64 ldc, u64 rows, u64 cols) {
  for (u64 r = 0; r < rows; ++r) std::memset(c + r * ldc, 0, cols * sizeof(float));
}

// Thread tid of a team laid out by plan. Loops, outer to inner: row blocks of MC (A block: a
// transposed A is packed jointly by the threads of a row group, any other is read in place), k
// blocks of KC, column blocks (B block, private, sized for the thread's L2, handed out by
// next_item), MR rows (A micro-panel stays in L1), NR columns (B micro-panels stream from L2). A
// band narrows each row panel's columns and k range. Every thread runs the same number of row and
// k blocks, so the barriers of a shared A block pair up.
template <class F>
void gemm_thread(const Problem& p, const Plan& plan, int tid, float* a_blocks, u64 a_stride, float* b_block,
                 std::atomic<u64>* next_item) {
  const u64 tm = static_cast<u64>(plan.tm), tn = static_cast<u64>(plan.tn);
  const u64 my_m = static_cast<u64>(tid) / tn, my_n = static_cast<u64>(tid) % tn;
  const u64 m_panels = ceil_div(p.M, F::mr), n_panels = ceil_div(p.N, F::nr);
  const u64 row_begin = std::min(p.M, m_panels * my_m / tm * F::mr);
  const u64 row_end = std::min(p.M, m_panels * (my_m + 1) / tm * F::mr);
  // Row blocks and k blocks are cut into equal parts no larger than MC and KC, so no thin remainder
  // block costs a full pass over C.
  const u64 group_panels = ceil_div(m_panels, tm);
  const u64 row_blocks = ceil_div(group_panels, F::mc / F::mr);
  const u64 mc_step = ceil_div(group_panels, row_blocks) * F::mr;
  const u64 kc_step = ceil_div(p.K, ceil_div(p.K, F::kc));
  const u64 item_cols = plan.item_panels * F::nr, items = ceil_div(n_panels, plan.item_panels);
  float* packed_a = a_blocks + my_m * a_stride;
  const bool team = plan.threads > 1;
  // Only threads sharing an A block need to wait for one another; lone row groups run freely.
  const bool shares_a = tn > 1;
  std::atomic<u64>* next = team ? next_item + my_m : nullptr;

  for (u64 ib = 0; ib < row_blocks; ++ib) {
    const u64 ic = std::min(row_end, row_begin + ib * mc_step);
    const u64 mc = std::min(mc_step, row_end - ic);
    const u64 a_panels = ceil_div(mc, F::mr);
    for (u64 pc = 0; pc < p.K; pc += kc_step) {
      const u64 kc = std::min(kc_step, p.K - pc);
      if (team && my_n == 0) next->store(0, std::memory_order_relaxed);
      // A that is not transposed is read in place by the row kernels, a full micro-panel at a time;
      // only a short last panel (fewer than MR rows) is packed, by the group's last thread.
      if (p.ta)
        pack_a_panels<F>(p, ic, mc, pc, kc, a_panels * my_n / tn, a_panels * (my_n + 1) / tn, packed_a);
      else if (mc % F::mr != 0 && my_n == tn - 1)
        pack_a_panels<F>(p, ic, mc, pc, kc, a_panels - 1, a_panels, packed_a);
      if (shares_a) {
#pragma omp barrier
      }
      const bool last_k = pc + kc == p.K;
      // A row group left without rows (more groups than panels) only keeps the barriers company.
      const u64 group_items = a_panels == 0 ? 0 : items;
      for (u64 item = team ? next->fetch_add(1) : 0; item < group_items;
           item = team ? next->fetch_add(1) : item + 1) {
        const u64 jc = item * item_cols;
        // Below the diagonal, a column block right of the row block's last row is not needed.
        if (p.band == GemmBand::LowerCols && jc >= ic + mc) continue;
        const u64 nc = std::min(item_cols, p.N - jc);
        pack_b_panels<F>(p, pc, kc, jc, nc, b_block);
        for (u64 s = 0; s < a_panels; ++s) {
          const u64 i0 = s * F::mr;
          const u64 rows = std::min(F::mr, mc - i0);
          const Span span = band_span(p, ic + i0, rows, pc, kc, jc, nc);
          if (span.cols == 0) continue;
          if (span.k0 >= span.k1) {
            if (span.clear) clear_tile(p.C + (ic + i0) * p.ldc + jc, p.ldc, rows, span.cols);
            continue;
          }
          const u64 dk = span.k0 - pc;
          const bool in_place = !p.ta && rows == F::mr;
          const float* a = in_place ? p.A + (ic + i0) * p.lda + span.k0 : packed_a + (s * kc + dk) * F::mr;
          const u64 lda = in_place ? p.lda : 0;
          float* c = p.C + (ic + i0) * p.ldc + jc;
          for (u64 q = 0; q * F::nr < span.cols; ++q) {
            const u64 j0 = q * F::nr, cols = std::min(F::nr, span.cols - j0);
            compute_tile<F>(span.k1 - span.k0, a, lda, b_block + (q * kc + dk) * F::nr, c + j0, p.ldc, rows, cols,
                            span.add);
            if (p.Y != nullptr && last_k) bias_epilogue(p, ic + i0, jc + j0, rows, cols);
          }
        }
      }
      if (shares_a) {
#pragma omp barrier
      }
    }
  }
}

template <class F>
void gemm_packed(const Problem& p) {
  const u64 macs = p.M * p.N * p.K;
  int threads = 1;
  if (macs >= kParallelMacs && !omp_in_parallel())
    threads = static_cast<int>(std::min<u64>(static_cast<u64>(detail::team_threads()), macs / kMacsPerThread));
  threads = std::max(threads, 1);

  // Room for one A block per thread (the most row groups a team can have) and one B block per
  // thread; every slice starts on a 64-byte boundary.
  const u64 kc_max = std::min(F::kc, p.K);
  const u64 m_panels = ceil_div(p.M, F::mr), n_panels = ceil_div(p.N, F::nr), nc_panels = F::nc / F::nr;
  const u64 a_stride = ceil_div(kc_max * std::min(F::mc, m_panels * F::mr), 16) * 16;
  const u64 b_stride = ceil_div(kc_max * std::min(nc_panels, n_panels) * F::nr, 16) * 16;
  const u64 t = static_cast<u64>(threads);
  float* work = t_workspace.reserve((a_stride + b_stride) * t);
  float* b_blocks = work + a_stride * t;

  if (threads == 1) {
    const Plan plan = make_plan(1, m_panels, n_panels, F::mr, F::nr, F::mc, nc_panels, p.K);
    gemm_thread<F>(p, plan, 0, work, a_stride, b_blocks, nullptr);
    return;
  }
  const std::unique_ptr<std::atomic<u64>[]> next_item(new std::atomic<u64>[t]);
#pragma omp parallel num_threads(threads)
  {
    // The team may be smaller than asked for; every member derives the same plan from its size.
    const Plan plan = make_plan(omp_get_num_threads(), m_panels, n_panels, F::mr, F::nr, F::mc, nc_panels, p.K);
    const int tid = omp_get_thread_num();
    gemm_thread<F>(p, plan, tid, work, a_stride, b_blocks + b_stride * static_cast<u64>(tid), next_item.get());
  }
}

// Tiny products on the calling thread, without packing. Each C element sums its k terms in order.
void gemm_direct(const Problem& p) {
  auto op_a = [&](u64 i, u64 k) { return p.ta ? p.A[k * p.lda + i] : p.A[i * p.lda + k]; };
  for (u64 i = 0; i < p.M; ++i) {
    float* c = p.C + i * p.ldc;
    if (!p.accumulate) std::fill(c, c + p.N, 0.0f);
    if (p.tb) {
      for (u64 j = 0; j < p.N; ++j) {
        const float* b = p.B + j * p.ldb;
        float sum = 0.0f;
        for (u64 k = 0; k < p.K; ++k) sum += op_a(i, k) * b[k];
        c[j] += sum;
      }
    } else {
      for (u64 k = 0; k < p.K; ++k) {
        const float a = op_a(i, k);
        const float* b = p.B + k * p.ldb;
        for (u64 j = 0; j < p.N; ++j) c[j] += a * b[j];
      }
    }
    if (p.Y != nullptr) bias_epilogue(p, i, 0, 1, p.N);
  }
}

void run(const Problem& p) {
  if (p.M == 0 || p.N == 0) return;
  if (p.K == 0) {
    for (u64 i = 0; i < p.M; ++i) {
      if (!p.accumulate) std::memset(p.C + i * p.ldc, 0, p.N * sizeof(float));
      if (p.Y != nullptr) bias_epilogue(p, i, 0, 1, p.N);
    }
    return;
  }
  if (p.M * p.N * p.K <= kDirectMacs) {
    gemm_direct(p);
  } else if (p.M == 1 && !p.ta && p.band == GemmBand::Full) {
    // One row: packing B would copy all of it for a single pass; the row-vector loops read it in place.
    gemv_f32(p.tb, p.N, p.K, p.A, p.B, p.ldb, p.C, p.accumulate);
    if (p.Y != nullptr) bias_epilogue(p, 0, 0, 1, p.N);
  } else if (detail::gemm_isa() == detail::GemmIsa::Avx512) {
    gemm_packed<Avx512Family>(p);
  } else {
    gemm_packed<Avx2Family>(p);
  }
}

}  // namespace

void gemm_f32(bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K, const float* A,
              std::uint64_t lda, const float* B, std::uint64_t ldb, float* C, std::uint64_t ldc,
              bool accumulate) {
  run(Problem{ta, tb, M, N, K, A, lda, B, ldb, C, ldc, accumulate});
}

void gemm_f32_band(GemmBand band, bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K,
                   const float* A, std::uint64_t lda, const float* B, std::uint64_t ldb, float* C,
                   std::uint64_t ldc) {
  Problem p{ta, tb, M, N, K, A, lda, B, ldb, C, ldc, false};
  p.band = band;
  run(p);
}

void gemm_f32_bias(bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K, const float* A,
                   std::uint64_t lda, const float* B, std::uint64_t ldb, float* C, std::uint64_t ldc,
                   const float* bias, float* Y, std::uint64_t ldy) {
  Problem p{ta, tb, M, N, K, A, lda, B, ldb, C, ldc, false};
  p.bias = bias;
  p.Y = Y;
  p.ldy = ldy;
  run(p);
}

}  // namespace corvane
