/*
 * Selects the compute device and runs the matrix products on the host. Each public product checks
 * its shapes, allocates or verifies the result, and hands raw pointers to product or product_bias,
 * which pick the bfloat16 or float32 kernels by matmul_precision(). The selected device and the
 * device-ops switch are process-wide values that the products here do not consult. set_from_env
 * applies environment settings through the same setters that callers use.
 */
#include "device/device.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/gemm.h"
#include "core/gemm_bf16.h"
#include "core/matmul_kernels.h"
#include "core/precision.h"

namespace corvane::device {

namespace {
Device g_device = Device::CPU;
bool g_device_ops = false;

// The host kernels of the calling thread's product precision.
void product(bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K, const float* A, std::uint64_t lda,
             const float* B, std::uint64_t ldb, float* C, std::uint64_t ldc, bool accumulate) {
  // The precision is looked up on every call, so a change takes effect from the next product.
  if (matmul_precision() == Precision::Bfloat16)
    gemm_bf16(ta, tb, M, N, K, A, lda, B, ldb, C, ldc, accumulate);
  else
    gemm_f32(ta, tb, M, N, K, A, lda, B, ldb, C, ldc, accumulate);
}

// C receives the plain product and Y the product plus bias; the two may be the same buffer, as in
// gemm_add_bias.
void product_bias(bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K, const float* A,
                  std::uint64_t lda, const float* B, std::uint64_t ldb, float* C, std::uint64_t ldc, const float* bias,
                  float* Y, std::uint64_t ldy) {
  if (matmul_precision() == Precision::Bfloat16)
    gemm_bf16_bias(ta, tb, M, N, K, A, lda, B, ldb, C, ldc, bias, Y, ldy);
  else
    gemm_f32_bias(ta, tb, M, N, K, A, lda, B, ldb, C, ldc, bias, Y, ldy);
}

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  // Only the exact text 1 switches an option on; "true" or "01" counts as off.
  return v != nullptr && std::strcmp(v, "1") == 0;
}
}  // namespace

bool cuda_compiled() { return false; }
Device get() { return g_device; }

void set(Device d) {
  // The check precedes the assignment, so a refused device leaves the current one selected. With
  // cuda_compiled() constantly false, every request for CUDA throws.
  if (d == Device::CUDA && !cuda_compiled())
    throw std::runtime_error("device::set(CUDA): built without -DCORVANE_CUDA=ON");
  g_device = d;
}

void set_device_ops(bool on) { g_device_ops = on; }
bool device_ops_enabled() { return g_device_ops; }
// The residency, step-residency and deferred-download setters ignore their argument, and their
// getters keep answering false.
void set_residency(bool) {}
bool residency_enabled() { return false; }
void set_step_residency(bool) {}
bool step_residency_enabled() { return false; }
void set_defer_downloads(bool) {}
bool defer_downloads_enabled() { return false; }

// The environment can switch options on but never off. The switches are applied before
// CORVANE_DEVICE is examined, so they stay applied if that value makes the function throw.
void set_from_env() {
  if (env_is_one("CORVANE_STEP_RESIDENCY")) set_step_residency(true);
  if (env_is_one("CORVANE_DEVICE_OPS")) set_device_ops(true);
  if (env_is_one("CORVANE_DEFER_DOWNLOADS")) set_defer_downloads(true);
  const char* dev = std::getenv("CORVANE_DEVICE");
  // An unset variable keeps whatever device is already selected rather than resetting it to the
  // CPU.
  if (dev == nullptr) return;
  if (std::strcmp(dev, "cuda") == 0) {
    set(Device::CUDA);
  } else if (std::strcmp(dev, "cpu") == 0) {
    set(Device::CPU);
  } else {
    // The comparison is case-sensitive, so "CPU" is rejected too.
    throw std::runtime_error("CORVANE_DEVICE must be cpu or cuda");
  }
}

Matrix matmul(const Matrix& a, const Matrix& b) {
  if (a.cols() != b.rows())
    throw std::runtime_error("Matrix multiplication dimension mismatch: " + std::to_string(a.rows()) + "x" +
                             std::to_string(a.cols()) + " * " + std::to_string(b.rows()) + "x" +
                             std::to_string(b.cols()));
  // The storage starts with indeterminate values, so the product below must pass accumulate =
  // false: adding into it would mix them into the result.
  Matrix c = Matrix::uninitialized(a.rows(), b.cols());
  product(false, false, a.rows(), b.cols(), a.cols(), a.data(), a.cols(), b.data(), b.cols(), c.data(), c.cols(),
          false);
  return c;
}

namespace {

// Returns the dimension summed over, after transposes. For a 2x3 `a` with Trans::T it is 2, so an
// untransposed b needs 2 rows.
std::uint64_t checked_inner(const Matrix& a, Trans ta, const Matrix& b, Trans tb) {
  const std::uint64_t inner_a = ta == Trans::N ? a.cols() : a.rows();
  const std::uint64_t inner_b = tb == Trans::N ? b.rows() : b.cols();
  if (inner_a != inner_b) throw std::runtime_error("gemm: inner dimensions disagree");
  return inner_a;
}

}  // namespace

Matrix gemm(const Matrix& a, DevState* const*, Trans ta, const Matrix& b, DevState* const*, Trans tb) {
  const std::uint64_t inner = checked_inner(a, ta, b, tb);
  // Transposes are read in place by the packing of the kernels.
  const bool at = ta == Trans::T, bt = tb == Trans::T;
  // The result takes the outer dimensions: a 2x3 transposed times a 2x5 gives 3x5.
  Matrix c = Matrix::uninitialized(at ? a.cols() : a.rows(), bt ? b.rows() : b.cols());
  // The leading dimensions are the stored column counts even for a transposed operand, because the
  // data itself is not rearranged.
  product(at, bt, c.rows(), c.cols(), inner, a.data(), a.cols(), b.data(), b.cols(), c.data(), c.cols(), false);
  return c;
}

std::pair<Matrix, Matrix> gemm_bias(const Matrix& a, DevState* const*, Trans ta, const Matrix& b, DevState* const*,
                                    Trans tb, const Matrix& bias) {
  const std::uint64_t inner = checked_inner(a, ta, b, tb);
  const bool at = ta == Trans::T, bt = tb == Trans::T;
  const std::uint64_t rows = at ? a.cols() : a.rows(), cols = bt ? b.rows() : b.cols();
  // The kernel receives bias as a bare pointer with no length, so its shape has to be checked
  // here.
  if (bias.rows() != 1 || bias.cols() != cols) throw std::runtime_error("gemm: bias must be [1, cols]");
  std::pair<Matrix, Matrix> out{Matrix::uninitialized(rows, cols), Matrix::uninitialized(rows, cols)};
  product_bias(at, bt, rows, cols, inner, a.data(), a.cols(), b.data(), b.cols(), out.first.data(), cols,
                bias.data(), out.second.data(), cols);
  return out;
}

Matrix gemm_add_bias(const Matrix& a, DevState* const*, Trans ta, const Matrix& b, DevState* const*, Trans tb,
                     const Matrix& bias) {
  const std::uint64_t inner = checked_inner(a, ta, b, tb);
  const bool at = ta == Trans::T, bt = tb == Trans::T;
  const std::uint64_t rows = at ? a.cols() : a.rows(), cols = bt ? b.rows() : b.cols();
  if (bias.rows() != 1 || bias.cols() != cols) throw std::runtime_error("gemm: bias must be [1, cols]");
  // One buffer serves as both product and biased result, which saves the second matrix that
  // gemm_bias allocates.
  Matrix y = Matrix::uninitialized(rows, cols);
  // The epilogue replaces each finished tile of the product by its sum with the bias.
  product_bias(at, bt, rows, cols, inner, a.data(), a.cols(), b.data(), b.cols(), y.data(), cols, bias.data(),
                y.data(), cols);
  return y;
}

void gemm_accumulate(Matrix& c, const Matrix& a, Trans ta, const Matrix& b, Trans tb) {
  const std::uint64_t inner = checked_inner(a, ta, b, tb);
  const bool at = ta == Trans::T, bt = tb == Trans::T;
  // c keeps its existing contents and is never resized, so its shape must already match op(a) *
  // op(b).
  if (c.rows() != (at ? a.cols() : a.rows()) || c.cols() != (bt ? b.rows() : b.cols()))
    throw std::runtime_error("gemm: result shape disagrees");
  // The final true makes the kernel add to c instead of overwriting it.
  product(at, bt, c.rows(), c.cols(), inner, a.data(), a.cols(), b.data(), b.cols(), c.data(), c.cols(), true);
}

}  // namespace corvane::device
