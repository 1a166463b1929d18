// Device layer: device selection, switches, residency hooks and the host product entry points.
// This is the host-only build: hooks are inert and every device kernel declines (see devops.h).
#pragma once

#include <cstdint>
#include <utility>

#include "core/matrix.h"

namespace corvane::device {

enum class Device { CPU = 0, CUDA = 1 };
enum class Trans { N = 0, T = 1 };

// Opaque record of a device-resident copy; never created by the host-only build.
struct DevState;

bool cuda_compiled();
Device get();
void set(Device d);
void set_device_ops(bool on);
bool device_ops_enabled();
void set_residency(bool on);
bool residency_enabled();
void set_step_residency(bool on);
bool step_residency_enabled();
void set_defer_downloads(bool on);
bool defer_downloads_enabled();
// Reads CORVANE_STEP_RESIDENCY, CORVANE_DEVICE_OPS, CORVANE_DEFER_DOWNLOADS and CORVANE_DEVICE.
void set_from_env();

// Residency hooks: inert here, inline so that host code pays nothing for them.
inline void materialize(const Matrix&) {}
inline void materialize_all() {}
inline bool host_stale(const Matrix&) { return false; }
inline void discard(const Matrix&) {}
inline void invalidate(const Matrix&) {}
inline void make_resident(const Matrix&) {}
inline void evict_all() {}
inline std::uint64_t resident_count() { return 0; }
inline std::uint64_t device_bytes_in_use() { return 0; }
inline void step_begin() {}
inline void step_end() {}
inline void devcheck_host_read(const Matrix&, const char*) {}

// m's host data, brought up to date first: how host code reads a matrix that a device may hold.
inline const float* host_data(const Matrix& m) {
  materialize(m);
  return m.data();
}
inline float* host_data(Matrix& m) {
  materialize(m);
  return m.data();
}

// The one shape of a device offer: device_kernel() calls a devops entry point, which reports whether
// it did the work; when it declines, host_kernel() does it. Returns whether the device did it.
template <class DeviceKernel, class HostKernel>
inline bool offer(DeviceKernel&& device_kernel, HostKernel&& host_kernel) {
  if (device_kernel()) return true;
  host_kernel();
  return false;
}

namespace detail {
inline void release_devstate_impl(DevState*) {}
}  // namespace detail

// Host products. Every product of the operations and optimizers goes through gemm.
Matrix matmul(const Matrix& a, const Matrix& b);
// op(a) * op(b), op = identity for N and transpose for T; the state slots are device hints.
Matrix gemm(const Matrix& a, DevState* const* a_state, Trans ta, const Matrix& b, DevState* const* b_state,
            Trans tb);
// c += op(a) * op(b) in place, for gradients that already exist; c must be op(a)'s rows by op(b)'s cols.
void gemm_accumulate(Matrix& c, const Matrix& a, Trans ta, const Matrix& b, Trans tb);
// {c, y}: c = gemm(a, ta, b, tb) and y = c + bias, bias a [1, cols(c)] row added to every row of c,
// formed tile by tile as c is computed.
std::pair<Matrix, Matrix> gemm_bias(const Matrix& a, DevState* const* a_state, Trans ta, const Matrix& b,
                                    DevState* const* b_state, Trans tb, const Matrix& bias);
// y = op(a) * op(b) + bias alone, the product never kept: the same values as gemm_bias's y.
Matrix gemm_add_bias(const Matrix& a, DevState* const* a_state, Trans ta, const Matrix& b, DevState* const* b_state,
                     Trans tb, const Matrix& bias);

}  // namespace corvane::device
