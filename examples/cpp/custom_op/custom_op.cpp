// A custom differentiable operation and a custom layer written against corvane's public API, each with
// its gradient checked against central finite differences.
//
// softplus(x) = log(1 + exp(x)), with dy/dx = sigmoid(x): an operation is a function that computes its
// value and, when recording is on and an input requires gradients, gives the result node its parents
// and a backward step that pushes the incoming gradient into them.
// GatedMLP: y = (silu(x W_gate) * (x W_up)) W_down, a module built from the library's operations.
//
// Exits with status 1 when a gradient disagrees with its finite difference.
#include <corvane/corvane.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>

namespace cv = corvane;
using cv::VarPtr;

namespace {

// The operation: forward and backward side by side.
VarPtr softplus(const VarPtr& x) {
  Matrix y(x->value.rows(), x->value.cols(), 0.0f);
  for (std::uint64_t k = 0; k < y.size(); ++k) {
    const float v = x->value.data()[k];
    y.data()[k] = v > 20.0f ? v : std::log1p(std::exp(v));  // exact in float beyond 20
  }
  const bool record = cv::grad_enabled() && x->requires_grad;
  auto out = std::make_shared<cv::Variable>(std::move(y), record);
  if (record) {
    out->parents = {x};
    cv::Variable* self = out.get();  // a plain pointer: the node owns its step, so no ownership cycle
    out->backward_fn = [self] {
      const cv::VarPtr& in = self->parents[0];
      Matrix g = self->grad;  // dL/dy
      for (std::uint64_t k = 0; k < g.size(); ++k) g.data()[k] *= 1.0f / (1.0f + std::exp(-in->value.data()[k]));
      in->accumulate(std::move(g));
    };
  }
  return out;
}

// The layer: parameters are registered by name, so state_dict and optimizers see them.
class GatedMLP : public cv::nn::Module {
 public:
  GatedMLP(std::uint64_t d, std::uint64_t hidden, std::uint32_t seed)
      : w_gate(reg("w_gate", cv::nn::init_normal(d, hidden, seed))),
        w_up(reg("w_up", cv::nn::init_normal(d, hidden, seed + 1))),
        w_down(reg("w_down", cv::nn::init_normal(hidden, d, seed + 2))) {}

  VarPtr forward(const VarPtr& x) const {
    const VarPtr gate = cv::ops::silu(cv::ops::matmul(x, w_gate));
    return cv::ops::matmul(cv::ops::mul(gate, cv::ops::matmul(x, w_up)), w_down);
  }

  VarPtr w_gate, w_up, w_down;
};

Matrix random_matrix(std::uint64_t rows, std::uint64_t cols, float scale, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  Matrix m(rows, cols, 0.0f);
  for (std::uint64_t k = 0; k < m.size(); ++k) m.data()[k] = normal(rng);
  return m;
}

// Compares every entry of p's gradient after backward(loss()) with the central difference
// (L(p + h) - L(p - h)) / 2h. Returns whether all agree.
bool check_gradient(const std::string& name, const VarPtr& p, const std::function<VarPtr()>& loss) {
  p->grad = Matrix();
  cv::backward(loss());
  const Matrix analytic = p->grad;
  const auto value = [&] {
    cv::NoGrad no_grad;
    return static_cast<double>(loss()->value(0, 0));
  };
  constexpr float h = 1e-2f;
  double worst = 0, scale = 1e-6;  // the largest difference and the largest gradient entry
  for (std::uint64_t k = 0; k < analytic.size(); ++k) scale = std::max(scale, std::abs(double{analytic.data()[k]}));
  for (std::uint64_t k = 0; k < p->value.size(); ++k) {
    float& v = p->value.data()[k];
    const float saved = v;
    v = saved + h;
    const double up = value();
    v = saved - h;
    const double down = value();
    v = saved;
    const double numeric = (up - down) / (2.0 * h);
    worst = std::max(worst, std::abs(numeric - analytic.data()[k]));
  }
  // Relative to the gradient's scale: the float loss's rounding swamps the differences of tiny entries.
  const double error = worst / scale;
  const bool ok = error < 1e-2;
  std::printf("%-16s %4llu entries, largest error %.1e of the largest entry: %s\n", name.c_str(),
              static_cast<unsigned long long>(p->value.size()), error, ok ? "ok" : "FAILED");
  return ok;
}

}  // namespace

int main() {
  // A loss that weighs every output differently, so that each gradient entry matters: mean(y * r).
  const auto weighted_mean = [](const VarPtr& y, const VarPtr& r) { return cv::ops::mean(cv::ops::mul(y, r)); };

  bool ok = true;
  const auto x = std::make_shared<cv::Variable>(random_matrix(6, 5, 2.0f, 1), true);
  const auto r = std::make_shared<cv::Variable>(random_matrix(6, 5, 1.0f, 2), false);
  ok &= check_gradient("softplus x", x, [&] { return weighted_mean(softplus(x), r); });

  GatedMLP layer(8, 16, 3);
  // Weights larger than the N(0, 0.02) start, so that every path carries a gradient well above rounding.
  for (const auto& [name, p] : layer.named_parameters())
    p->value = random_matrix(p->value.rows(), p->value.cols(), 0.5f, static_cast<std::uint32_t>(name.size()));
  const auto input = std::make_shared<cv::Variable>(random_matrix(5, 8, 1.0f, 4), true);
  const auto r2 = std::make_shared<cv::Variable>(random_matrix(5, 8, 1.0f, 5), false);
  const auto loss = [&] { return weighted_mean(softplus(layer.forward(input)), r2); };
  for (const auto& [name, p] : layer.named_parameters()) ok &= check_gradient("GatedMLP " + name, p, loss);
  ok &= check_gradient("GatedMLP input", input, loss);

  std::printf("%s\n", ok ? "all gradients agree with finite differences" : "gradient check failed");
  return ok ? 0 : 1;
}
