// This machine's memory rates on OMP_NUM_THREADS threads: reading, storing with plain stores (each line
// read for ownership first) and storing with streaming stores, over buffers larger than the caches a core
// owns (64 MiB each by default). A product's float32 operands and result move at about these rates,
// whatever its kernel does. Streaming stores are fast only into lines no cache holds: "restream" streams
// into a 16 MiB buffer (about a product's result) right after plain stores wrote it, as a result buffer
// that the allocator hands out again is held.
// Usage:
//   bench_memory [--mib N] [--rounds R]
// Prints "read R store S stream T restream U" in GB/s, the fastest of R rounds each.
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

float* buffer(std::size_t floats) {
  auto* p = static_cast<float*>(std::aligned_alloc(64, floats * sizeof(float)));
  if (p == nullptr) {
    std::fprintf(stderr, "bench_memory: out of memory\n");
    std::exit(1);
  }
  std::memset(p, 0, floats * sizeof(float));  // every page present before timing
  return p;
}

// Seconds to write n floats (a multiple of 8) on the team, with plain or streaming stores.
double store_seconds(float* p, std::size_t n, bool streaming) {
  const double t0 = now();
#pragma omp parallel for schedule(static)
  for (std::size_t i = 0; i < n; i += 8) {
    if (streaming)
      _mm256_stream_ps(p + i, _mm256_set1_ps(1.0f));
    else
      _mm256_store_ps(p + i, _mm256_set1_ps(1.0f));
  }
  _mm_sfence();
  return now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 64;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const std::size_t n = mib << 18, bytes = n * sizeof(float);  // mib << 20 bytes
  float* a = buffer(n);
  float* b = buffer(n);
  const std::size_t m = std::size_t{16} << 18, m_bytes = m * sizeof(float);
  float* c = buffer(m);
  double read = 0, store = 0, stream = 0, restream = 0;
  volatile float sink = 0;  // the sums are kept, so the reads are not removed
  for (int r = 0; r < rounds; ++r) {
    store = std::max(store, bytes / store_seconds(a, n, false) * 1e-9);
    stream = std::max(stream, bytes / store_seconds(b, n, true) * 1e-9);
    const double t2 = now();
    float total = 0;
#pragma omp parallel reduction(+ : total)
    {
      __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
#pragma omp for schedule(static)
      for (std::size_t i = 0; i < n; i += 16) {
        s0 = _mm256_add_ps(s0, _mm256_load_ps(a + i));
        s1 = _mm256_add_ps(s1, _mm256_load_ps(a + i + 8));
      }
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, _mm256_add_ps(s0, s1));
      for (float v : lanes) total += v;
    }
    read = std::max(read, bytes / (now() - t2) * 1e-9);
    sink = sink + total;
    store_seconds(c, m, false);  // c's lines now held by the caches
    restream = std::max(restream, m_bytes / store_seconds(c, m, true) * 1e-9);
  }
  std::printf("read %.1f store %.1f stream %.1f restream %.1f\n", read, store, stream, restream);
  std::free(c);
  std::free(a);
  std::free(b);
  return 0;
}
