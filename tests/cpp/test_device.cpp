/*
 * Exercises the device layer of a build without CUDA, from choosing a device up to the operations
 * and optimizers that offer it work. The fixture resets the environment and the switches around
 * each test, because set_from_env and the setters leave state behind. Products are compared with a
 * double-precision reference in expect_product, or exactly where two entry points must agree.
 * Later tests follow a declined offer: the device kernel returns false with its outputs untouched,
 * the host path does the work, and run_op shows the same values and gradients with the switch off
 * and on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "autograd/variable.h"
#include "core/activations.h"
#include "core/matmul_kernels.h"
#include "device/devops.h"
#include "device/device.h"
#include "nn/optimizers.h"
#include "op_check.h"
#include "ops/ops.h"

namespace {

namespace device = corvane::device;
namespace devops = corvane::device::devops;
using device::Trans;
using op_check::bit_equal;
using op_check::random_matrix;
using op_check::runtime_error_of;

// Variables that reset() clears. A name missing here would let a value from the shell or from an
// earlier test reach the next set_from_env call.
const char* const kEnvNames[] = {"CORVANE_DEVICE", "CORVANE_DEVICE_OPS", "CORVANE_DEFER_DOWNLOADS",
                                 "CORVANE_STEP_RESIDENCY"};

// Each test starts from an unset environment and the initial device state, and leaves them so.
class Device : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // The switch has to be cleared through its setter: unsetting CORVANE_DEVICE_OPS is not enough,
  // since set_from_env only ever turns it on. The residency and deferral switches need no reset
  // because they stay off in this build.
  static void reset() {
    for (const char* name : kEnvNames) unsetenv(name);
    device::set(device::Device::CPU);
    device::set_device_ops(false);
  }
};

TEST_F(Device, HostOnlyBuildSelection) {
  EXPECT_FALSE(device::cuda_compiled());
  EXPECT_EQ(device::get(), device::Device::CPU);
  // Choosing CUDA throws and keeps the previous device, so a caller that catches the error is
  // still on the CPU.
  EXPECT_EQ(runtime_error_of([] { device::set(device::Device::CUDA); }),
            "device::set(CUDA): built without -DCORVANE_CUDA=ON");
  EXPECT_EQ(device::get(), device::Device::CPU);
  // Unlike set(CUDA), these three requests are dropped silently and the getters go on reporting
  // false. The device-ops switch below is stored even without CUDA, which lets later tests drive
  // the offer path.
  device::set_residency(true);
  device::set_step_residency(true);
  device::set_defer_downloads(true);
  EXPECT_FALSE(device::residency_enabled());
  EXPECT_FALSE(device::step_residency_enabled());
  EXPECT_FALSE(device::defer_downloads_enabled());
  device::set_device_ops(true);
  EXPECT_TRUE(device::device_ops_enabled());
}

TEST_F(Device, SetFromEnvReadsTheDeviceName) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* error;  // nullptr: returns normally
  } cases[] = {
      {nullptr, nullptr},
      {"cpu", nullptr},
      {"cuda", "device::set(CUDA): built without -DCORVANE_CUDA=ON"},
      {"gpu", "CORVANE_DEVICE must be cpu or cuda"},
      {"CPU", "CORVANE_DEVICE must be cpu or cuda"},
      {"", "CORVANE_DEVICE must be cpu or cuda"},
  };
  // The match is exact and case-sensitive, and an empty value is an error while an unset variable
  // is not. For "cuda" the name itself is accepted, and the message is the one device::set gives.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    if (c.value)
      setenv("CORVANE_DEVICE", c.value, 1);
    else
      unsetenv("CORVANE_DEVICE");
    if (c.error)
      EXPECT_EQ(runtime_error_of([] { device::set_from_env(); }), c.error);
    else
      EXPECT_NO_THROW(device::set_from_env());
    // Holds for the accepted and the refused values alike: a throw from set_from_env leaves the
    // CPU selected.
    EXPECT_EQ(device::get(), device::Device::CPU);
  }
}

TEST_F(Device, SwitchesTurnOnOnlyForExactlyOne) {
  // These values must come before the "1" below. Once the switch is on, no later value turns it
  // off, so the expectation of false would fail.
  for (const char* value : {"true", "0", "11", " 1", ""}) {
    setenv("CORVANE_DEVICE_OPS", value, 1);
    device::set_from_env();
    EXPECT_FALSE(device::device_ops_enabled()) << "value \"" << value << "\"";
  }
  setenv("CORVANE_DEVICE_OPS", "1", 1);
  device::set_from_env();
  EXPECT_TRUE(device::device_ops_enabled());
  setenv("CORVANE_DEVICE_OPS", "0", 1);
  device::set_from_env();
  EXPECT_TRUE(device::device_ops_enabled()) << "nothing ever switches a switch off";

  // Even the accepted value "1" has no effect on these two in a host-only build, just as with
  // their setters.
  setenv("CORVANE_DEFER_DOWNLOADS", "1", 1);
  setenv("CORVANE_STEP_RESIDENCY", "1", 1);
  device::set_from_env();
  EXPECT_FALSE(device::defer_downloads_enabled());
  EXPECT_FALSE(device::step_residency_enabled());
}

// Fixes the order inside set_from_env: the switches are stored first and the device name is
// checked last. The call throws, yet device ops stay on afterwards.
TEST_F(Device, SwitchesAreAppliedBeforeABadDeviceName) {
  setenv("CORVANE_DEVICE_OPS", "1", 1);
  setenv("CORVANE_DEVICE", "gpu", 1);
  EXPECT_EQ(runtime_error_of([] { device::set_from_env(); }), "CORVANE_DEVICE must be cpu or cuda");
  EXPECT_TRUE(device::device_ops_enabled());
}

// op(a) * op(b) in double, compared with a K-scaled tolerance.
void expect_product(const Matrix& got, const Matrix& a, bool ta, const Matrix& b, bool tb) {
  // M, K and N are the sizes after the transposes. A stored 9x7 a with ta and a stored 5x9 b with
  // tb give M = 7, K = 9, N = 5.
  const std::uint64_t M = ta ? a.cols() : a.rows(), K = ta ? a.rows() : a.cols(), N = tb ? b.rows() : b.cols();
  ASSERT_EQ(got.rows(), M);
  ASSERT_EQ(got.cols(), N);
  for (std::uint64_t i = 0; i < M; ++i)
    for (std::uint64_t j = 0; j < N; ++j) {
      // s is the reference sum and mag the sum of the absolute terms. Scaling the bound by mag
      // rather than by s keeps it meaningful when terms cancel and s is close to zero.
      double s = 0, mag = 0;
      for (std::uint64_t k = 0; k < K; ++k) {
        // The cast makes the whole product double, where the product of two floats is exact, so
        // only the additions in the reference can round.
        const double p = static_cast<double>(ta ? a(k, i) : a(i, k)) * (tb ? b(j, k) : b(k, j));
        s += p;
        mag += std::fabs(p);
      }
      // For K = 9 the bound is 11 * 1.2e-7 * mag, with a factor just above the float epsilon. The
      // 1e-30 keeps it positive when all terms are zero.
      ASSERT_NEAR(got(i, j), s, (K + 2) * 1.2e-7 * mag + 1e-30) << "(" << i << ", " << j << ")";
    }
}

TEST_F(Device, GemmAppliesTheTransposeFlags) {
  struct Case {
    Trans ta, tb;
    // Sizes as stored, before the flags apply. The case (T, N, 2x3, 2x4) multiplies 3x2 by 2x4 and
    // gives a 3x4 result.
    std::uint64_t a_rows, a_cols, b_rows, b_cols;
  } cases[] = {
      {Trans::N, Trans::N, 7, 9, 9, 5},       {Trans::N, Trans::T, 7, 9, 5, 9},
      {Trans::T, Trans::N, 9, 7, 9, 5},       {Trans::T, Trans::T, 9, 7, 5, 9},
      {Trans::T, Trans::N, 2, 3, 2, 4},       {Trans::N, Trans::T, 130, 49, 257, 49},
      {Trans::T, Trans::T, 129, 48, 1, 129},  {Trans::N, Trans::N, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.ta)) + std::to_string(static_cast<int>(c.tb)) + " " +
                 std::to_string(c.a_rows) + "x" + std::to_string(c.a_cols));
    const Matrix a = random_matrix(c.a_rows, c.a_cols, 1), b = random_matrix(c.b_rows, c.b_cols, 2);
    // Passing the address of a null handle lets gemm attach device state to an operand. Both must
    // still be null afterwards, as the host path creates none.
    device::DevState* a_state = nullptr;
    device::DevState* b_state = nullptr;
    const Matrix out = device::gemm(a, &a_state, c.ta, b, &b_state, c.tb);
    expect_product(out, a, c.ta == Trans::T, b, c.tb == Trans::T);
    EXPECT_EQ(a_state, nullptr);
    EXPECT_EQ(b_state, nullptr);
  }
}

TEST_F(Device, GemmChecksTheInnerDimensionForEachFlagPair) {
  const Matrix a(2, 3, 1.0f), b(2, 4, 1.0f);
  // The one agreeing pair is run first: 3x2 times 2x4 has three rows. It also shows that a null
  // handle address is accepted.
  EXPECT_EQ(device::gemm(a, nullptr, Trans::T, b, nullptr, Trans::N).rows(), 3u);
  const Trans flags[] = {Trans::N, Trans::T};
  for (Trans ta : flags)
    for (Trans tb : flags) {
      // Inner sizes: a gives 3 (N) or 2 (T); b gives 2 (N) or 4 (T). Only (T, N) agrees.
      if (ta == Trans::T && tb == Trans::N) continue;
      EXPECT_EQ(runtime_error_of([&] { device::gemm(a, nullptr, ta, b, nullptr, tb); }), "gemm: inner dimensions disagree");
    }
}

TEST_F(Device, GemmAccumulateAddsTheProductInPlace) {
  // Each flag pair, with a product large enough for the packed, threaded path.
  const Trans flags[] = {Trans::N, Trans::T};
  for (Trans ta : flags)
    for (Trans tb : flags) {
      SCOPED_TRACE(std::to_string(static_cast<int>(ta)) + std::to_string(static_cast<int>(tb)));
      const std::uint64_t M = 130, N = 97, K = 257;
      // The operands are stored so that op(a) is 130x257 and op(b) is 257x97 under each flag pair,
      // which keeps the target at 130x97 throughout.
      const Matrix a = ta == Trans::N ? random_matrix(M, K, 5) : random_matrix(K, M, 5);
      const Matrix b = tb == Trans::N ? random_matrix(K, N, 6) : random_matrix(N, K, 6);
      const Matrix c0 = random_matrix(M, N, 7);
      Matrix c = c0;
      const float* storage = c.data();
      device::gemm_accumulate(c, a, ta, b, tb);
      // The same storage pointer after the call shows that the sum went into the existing buffer
      // and not into a replacement.
      EXPECT_EQ(c.data(), storage);
      // Taking the starting values back out leaves the product, up to float rounding, so the plain
      // reference check can be reused.
      Matrix product = c;
      for (std::uint64_t i = 0; i < M; ++i)
        for (std::uint64_t j = 0; j < N; ++j) product(i, j) -= c0(i, j);
      expect_product(product, a, ta == Trans::T, b, tb == Trans::T);
    }
}

TEST_F(Device, GemmAccumulateChecksShapesAndLeavesTheTargetAlone) {
  const Matrix a(2, 3, 1.0f), b(3, 4, 1.0f);
  // The product is 2x4, so a 2x5 target is refused. In the second call a transposed is 3x2 against
  // a 3x4 b: both checks would fail, and the inner dimension is reported.
  Matrix wrong(2, 5, 7.0f);
  EXPECT_EQ(runtime_error_of([&] { device::gemm_accumulate(wrong, a, Trans::N, b, Trans::N); }), "gemm: result shape disagrees");
  EXPECT_EQ(runtime_error_of([&] { device::gemm_accumulate(wrong, a, Trans::T, b, Trans::N); }), "gemm: inner dimensions disagree");
  // The shape checks run before any write, so the target still holds its fill value after both
  // refusals.
  for (std::uint64_t k = 0; k < wrong.size(); ++k) EXPECT_EQ(wrong.data()[k], 7.0f);
}

TEST_F(Device, GemmBiasGivesTheProductAndTheProductPlusTheBias) {
  const Matrix a = random_matrix(40, 70, 8), b = random_matrix(33, 70, 9), bias = random_matrix(1, 33, 10);
  // Returns the bare product c and the biased y from one call. Here op(b) is 70x33, so both are
  // 40x33 and the bias needs 33 entries.
  const auto [c, y] = device::gemm_bias(a, nullptr, Trans::N, b, nullptr, Trans::T, bias);
  const Matrix plain = device::gemm(a, nullptr, Trans::N, b, nullptr, Trans::T);
  ASSERT_EQ(c.rows(), 40u);
  ASSERT_EQ(c.cols(), 33u);
  for (std::uint64_t i = 0; i < 40; ++i)
    for (std::uint64_t j = 0; j < 33; ++j) {
      // Exact comparison, with no tolerance: c must be what gemm computes, and y the finished
      // float element plus the bias. Adding the bias earlier, among the products, could round
      // differently.
      ASSERT_EQ(c(i, j), plain(i, j));
      ASSERT_EQ(y(i, j), plain(i, j) + bias(0, j));
    }
  EXPECT_EQ(runtime_error_of([&] { device::gemm_bias(a, nullptr, Trans::N, b, nullptr, Trans::T, Matrix(1, 32, 0.0f)); }),
            "gemm: bias must be [1, cols]");
  EXPECT_EQ(runtime_error_of([&] { device::gemm_bias(a, nullptr, Trans::N, b, nullptr, Trans::T, Matrix(2, 33, 0.0f)); }),
            "gemm: bias must be [1, cols]");
  // The untransposed b is 33x70, so the inner sizes are 70 and 33. The bias would not fit the 70
  // columns either, but the inner dimension is reported first.
  EXPECT_EQ(runtime_error_of([&] { device::gemm_bias(a, nullptr, Trans::N, b, nullptr, Trans::N, bias); }),
            "gemm: inner dimensions disagree");
}

TEST_F(Device, GemmAddBiasIsGemmBiasSecondMatrix) {
  // Both a short and a tall product must agree bit for bit with the pair version. memcmp is
  // stricter than == here, as it tells -0.0 from 0.0.
  for (std::uint64_t rows : {5, 300}) {
    const Matrix a = random_matrix(rows, 70, 11), b = random_matrix(333, 70, 12), bias = random_matrix(1, 333, 13);
    const Matrix y = device::gemm_add_bias(a, nullptr, Trans::N, b, nullptr, Trans::T, bias);
    const auto both = device::gemm_bias(a, nullptr, Trans::N, b, nullptr, Trans::T, bias);
    ASSERT_EQ(y.rows(), rows);
    ASSERT_EQ(y.cols(), 333u);
    EXPECT_EQ(std::memcmp(y.data(), both.second.data(), y.size() * sizeof(float)), 0);
  }
  // The product is 4x3. A bias of four entries matches the rows but not the columns, so a check
  // against the wrong dimension would be caught.
  const Matrix a = random_matrix(4, 6, 1), b = random_matrix(6, 3, 2);
  EXPECT_EQ(runtime_error_of([&] { device::gemm_add_bias(a, nullptr, Trans::N, b, nullptr, Trans::N, Matrix(1, 4, 0.0f)); }),
            "gemm: bias must be [1, cols]");
  EXPECT_EQ(runtime_error_of([&] { device::gemm_add_bias(a, nullptr, Trans::T, b, nullptr, Trans::N, Matrix(1, 3, 0.0f)); }),
            "gemm: inner dimensions disagree");
}

TEST_F(Device, MatmulIsTheHostProduct) {
  const Matrix a = random_matrix(33, 70, 3), b = random_matrix(70, 17, 4);
  expect_product(device::matmul(a, b), a, false, b, false);
  EXPECT_EQ(runtime_error_of([] { device::matmul(Matrix(2, 3, 1.0f), Matrix(4, 5, 1.0f)); }),
            "Matrix multiplication dimension mismatch: 2x3 * 4x5");
}

// In the host-only build every hook is inert and every device kernel declines without touching
// its outputs.
TEST_F(Device, HooksAreInertAndKernelsDecline) {
  // The 7s mark the outputs, as scalar = 3 and the single 5 in stats do below, so a kernel that
  // writes or resizes something before declining is noticed.
  Matrix m(2, 2, 1.0f), out(2, 2, 7.0f), out2(2, 2, 7.0f), out3(2, 2, 7.0f);
  device::materialize(m);
  device::materialize_all();
  device::discard(m);
  device::invalidate(m);
  device::make_resident(m);
  device::evict_all();
  device::step_begin();
  device::step_end();
  device::devcheck_host_read(m, "test");
  device::detail::release_devstate_impl(nullptr);
  EXPECT_FALSE(device::host_stale(m));
  EXPECT_EQ(device::resident_count(), 0u);
  EXPECT_EQ(device::device_bytes_in_use(), 0u);

  const std::int32_t ids[] = {0, 1};
  float scalar = 3.0f;
  std::vector<float> stats = {5.0f};
  const std::vector<std::pair<const char*, std::function<bool()>>> kernels = {
      {"add", [&] { return devops::add(m, m, out); }},
      {"sub", [&] { return devops::sub(m, m, out); }},
      {"mul", [&] { return devops::mul(m, m, out); }},
      {"scale", [&] { return devops::scale(m, 2.0f, out); }},
      {"axpy", [&] { return devops::axpy(out, 1.0f, m); }},
      {"fill", [&] { return devops::fill(out, 0.0f); }},
      {"sigmoid_fwd", [&] { return devops::sigmoid_fwd(m, out); }},
      {"gelu_fwd", [&] { return devops::gelu_fwd(m, out); }},
      {"softmax_fwd", [&] { return devops::softmax_fwd(m, out); }},
      {"sigmoid_bwd", [&] { return devops::sigmoid_bwd(m, m, out); }},
      {"gelu_bwd", [&] { return devops::gelu_bwd(m, m, out); }},
      {"softmax_bwd", [&] { return devops::softmax_bwd(m, m, out); }},
      {"attn_masked_softmax", [&] { return devops::attn_masked_softmax(out, 1.0f, 2, true); }},
      {"swa_masked_softmax", [&] { return devops::swa_masked_softmax(out, 1.0f, 2, 1, 0); }},
      {"attn_softmax_bwd_inplace", [&] { return devops::attn_softmax_bwd_inplace(out, m, 1.0f); }},
      {"embed_gather", [&] { return devops::embed_gather(m, ids, 2, out); }},
      {"ce_fwd", [&] { return devops::ce_fwd(m, ids, out, scalar); }},
      {"ce_bwd", [&] { return devops::ce_bwd(m, ids, 1.0f, out); }},
      {"layernorm_fwd", [&] { return devops::layernorm_fwd(m, m, m, 1e-5f, out, stats, stats); }},
      {"layernorm_bwd", [&] { return devops::layernorm_bwd(m, m, stats, stats, m, true, &out, &out2, true, &out3); }},
      {"rmsnorm_fwd", [&] { return devops::rmsnorm_fwd(m, m, 1e-5f, out, stats); }},
      {"rmsnorm_bwd", [&] { return devops::rmsnorm_bwd(m, m, stats, m, true, &out, true, &out2); }},
      {"adamw_step", [&] { return devops::adamw_step(out, m, out2, out3, 1, 1, 1, 1, 1, 1, 1); }},
      {"sgd_step", [&] { return devops::sgd_step(out, m, &out2, 1.0f, 0.9f); }},
      {"adamw_step_dev", [&] { return devops::adamw_step_dev(out, m, nullptr, nullptr, 1, 1, 1, 1, 1, 1, 1); }},
      {"sgd_step_dev", [&] { return devops::sgd_step_dev(out, m, nullptr, 1.0f, 0.9f); }},
  };
  // The lambdas capture by reference and share the same outputs. The check after each call
  // therefore names the kernel that changed them, and ASSERT stops there because later results
  // would be misleading.
  for (const auto& [name, kernel] : kernels) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(kernel());
    for (const Matrix* o : {&out, &out2, &out3})
      for (std::uint64_t k = 0; k < 4; ++k) ASSERT_EQ(o->data()[k], 7.0f);
    EXPECT_EQ(scalar, 3.0f);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0], 5.0f);
  }
  // No optimizer state can be allocated, so the transfers and the free below must accept a null
  // handle. The unchanged host array shows that the download wrote nothing.
  EXPECT_EQ(devops::opt_state_new(16), nullptr);
  float host[2] = {1.0f, 2.0f};
  devops::opt_state_download(host, nullptr, 2);
  devops::opt_state_upload(nullptr, host, 2);
  devops::opt_state_free(nullptr);
  EXPECT_EQ(host[0], 1.0f);
  EXPECT_EQ(host[1], 2.0f);
}

TEST_F(Device, OfferRunsTheHostKernelExactlyWhenTheDeviceDeclines) {
  for (bool accepts : {false, true}) {
    int device_calls = 0, host_calls = 0;
    // The device callback runs once in either case. Its result decides whether the host callback
    // runs and is also what offer returns.
    const bool on_device = device::offer(
        [&] {
          ++device_calls;
          return accepts;
        },
        [&] { ++host_calls; });
    EXPECT_EQ(on_device, accepts);
    EXPECT_EQ(device_calls, 1);
    EXPECT_EQ(host_calls, accepts ? 0 : 1);
  }
  Matrix m(2, 3, 1.0f);
  const Matrix& c = m;
  // Read through a mutable and a const reference, host_data gives the matrix's own storage.
  EXPECT_EQ(device::host_data(m), m.data());
  EXPECT_EQ(device::host_data(c), c.data());
}

using corvane::VarPtr;
using corvane::Variable;
namespace ops = corvane::ops;

// Value, then the gradients of the inputs, of mean(f(inputs)) after one backward pass.
std::vector<Matrix> run_op(const std::vector<Matrix>& values, const std::function<VarPtr(std::vector<VarPtr>&)>& f) {
  // Fresh variables for each run: gradients accumulate, so reusing the inputs would add the second
  // run's gradients to the first's.
  std::vector<VarPtr> in;
  for (const Matrix& v : values) in.push_back(std::make_shared<Variable>(v, true));
  const VarPtr y = f(in);
  // mean reduces the output to the 1x1 root that backward requires.
  corvane::backward(ops::mean(y));
  // Index 0 is the value and index i + 1 the gradient of input i, which is how to read the "#"
  // number in a failure.
  std::vector<Matrix> out{y->value};
  for (const VarPtr& v : in) out.push_back(v->grad);
  return out;
}

// Every operation that offers its work to a device kernel, with the device kernels switched off and
// on: the offers decline in this build either way and the host path gives the same bits.
TEST_F(Device, DeclinedOffersGiveTheHostPathsValuesAndGradients) {
  const Matrix x = random_matrix(8, 6, 21), row = random_matrix(1, 6, 22), row2 = random_matrix(1, 6, 23);
  const Matrix qkv = random_matrix(8, 12, 24);
  // Token 2 occurs twice in ids, so its embedding row collects gradient from two positions.
  // targets has one class for each of the 8 rows, all below the 6 columns.
  const std::vector<std::int32_t> ids = {0, 2, 1, 2}, targets = {5, 0, 3, 1, 1, 2, 4, 0};
  using Op = std::function<VarPtr(std::vector<VarPtr>&)>;
  const std::vector<std::tuple<const char*, std::vector<Matrix>, Op>> cases = {
      {"sigmoid", {x}, [](auto& in) { return ops::sigmoid(in[0]); }},
      {"gelu", {x}, [](auto& in) { return ops::gelu(in[0]); }},
      {"softmax_row", {x}, [](auto& in) { return ops::softmax_row(in[0]); }},
      {"layernorm", {x, row, row2}, [](auto& in) { return ops::layernorm(in[0], in[1], in[2], 1e-5f); }},
      {"rmsnorm", {x, row}, [](auto& in) { return ops::rmsnorm(in[0], in[1]); }},
      {"embedding", {x}, [&](auto& in) { return ops::embedding(in[0], ids); }},
      {"cross_entropy", {x}, [&](auto& in) { return ops::cross_entropy(in[0], targets); }},
      {"fused_attention", {x, x, x}, [](auto& in) { return ops::fused_attention(in[0], in[1], in[2], 0.5f, 4, true); }},
      {"swa_attention", {x, x, x}, [](auto& in) { return ops::swa_attention(in[0], in[1], in[2], 0.5f, 2, 1, 4); }},
      {"fused_attention_heads", {qkv}, [](auto& in) { return ops::fused_attention_heads(in[0], 2, 0.5f, 4, true); }},
  };
  for (const auto& [name, inputs, op] : cases) {
    SCOPED_TRACE(name);
    device::set_device_ops(false);
    const std::vector<Matrix> off = run_op(inputs, op);
    device::set_device_ops(true);
    const std::vector<Matrix> on = run_op(inputs, op);
    ASSERT_EQ(off.size(), on.size());
    // Bit equality is required since both runs should execute the same host code; a tolerance
    // would hide a different path.
    for (std::size_t i = 0; i < off.size(); ++i) EXPECT_TRUE(bit_equal(off[i], on[i])) << "#" << i;
  }

  // The activations' host path is the host kernel itself.
  device::set_device_ops(true);
  auto in = std::make_shared<Variable>(x, false);
  // Uninitialized buffers are enough because the kernels write all 8 * 6 = 48 elements before the
  // comparison reads them.
  Matrix gelu_host = Matrix::uninitialized(8, 6), softmax_host = Matrix::uninitialized(8, 6);
  corvane::detail::gelu_forward(x.data(), gelu_host.data(), 48);
  corvane::detail::softmax_rows(x.data(), softmax_host.data(), 8, 6);
  EXPECT_TRUE(bit_equal(ops::gelu(in)->value, gelu_host));
  EXPECT_TRUE(bit_equal(ops::softmax_row(in)->value, softmax_host));
}

// The optimizers with the device kernels switched on: no persistent state is created and the host
// updates give the same parameters as with them off.
TEST_F(Device, OptimizersTakeTheHostStepWhenTheDeviceDeclines) {
  const auto run = [](bool device_ops) {
    // Set before the optimizers are built, so that their construction as well as their steps sees
    // the switch.
    device::set_device_ops(device_ops);
    auto w = std::make_shared<Variable>(random_matrix(3, 5, 31), true);
    auto u = std::make_shared<Variable>(random_matrix(3, 5, 31), true);
    corvane::nn::AdamW adamw({w}, 0.1f, 0.9f, 0.999f, 1e-8f, 0.01f);
    corvane::nn::SGD sgd({u}, 0.1f, 0.0f);
    for (int step = 0; step < 3; ++step) {
      // The seeds depend only on the step, so both runs get identical gradients. Assigning
      // replaces the old gradient, and no zeroing is needed between steps.
      w->grad = random_matrix(3, 5, 40 + step);
      u->grad = random_matrix(3, 5, 50 + step);
      adamw.step();
      sgd.step();
    }
    EXPECT_FALSE(adamw.dev_buf);
    // The AdamW moments are compared along with the parameters, so a difference in the optimizer's
    // state shows directly.
    return std::vector<Matrix>{w->value, u->value, adamw.m[0], adamw.v[0]};
  };
  const std::vector<Matrix> off = run(false), on = run(true);
  for (std::size_t i = 0; i < off.size(); ++i) EXPECT_TRUE(bit_equal(off[i], on[i])) << "#" << i;
}

}  // namespace
