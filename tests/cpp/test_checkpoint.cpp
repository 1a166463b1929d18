/*
 * Tests a checkpoint that runs a sub-network without keeping its inner graph and runs it again
 * during backward to obtain gradients. Small recorded operations form TwoLayer, whose plain run
 * supplies the expected values and gradients. The tests also count live nodes and sub-network
 * calls, switch recording off at different moments, and provoke failures. The last one fixes the
 * order in which gradient hooks fire relative to the outer pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/checkpoint.h"
#include "op_check.h"

using corvane::checkpoint;
using corvane::NoGrad;
using corvane::VarPtr;
using corvane::Variable;

namespace {

using op_check::node;
using op_check::runtime_error_of;

// Minimal recorded operations, independent of corvane::ops, so the checkpoint is tested on its own.
VarPtr mul(const VarPtr& a, const VarPtr& b) {
  Matrix y = a->value;
  for (std::uint64_t k = 0; k < y.size(); ++k) y.data()[k] *= b->value.data()[k];
  // The backward step reaches its node through the raw pointer s. Capturing an owning handle to
  // that node would make it keep itself alive and upset the live-node counts.
  return node(std::move(y), {a, b}, [](Variable* s) {
    for (int side = 0; side < 2; ++side) {
      const VarPtr& p = s->parents[side];
      if (!p->requires_grad) continue;
      // The derivative for one factor is the other factor times the incoming gradient. If both
      // parents are the same variable, both sides accumulate, giving 2a.
      Matrix g = s->grad;
      const Matrix& other = s->parents[1 - side]->value;
      for (std::uint64_t k = 0; k < g.size(); ++k) g.data()[k] *= other.data()[k];
      p->accumulate(std::move(g));
    }
  });
}

VarPtr tanh_op(const VarPtr& a) {
  Matrix y = a->value;
  for (std::uint64_t k = 0; k < y.size(); ++k) y.data()[k] = std::tanh(y.data()[k]);
  return node(std::move(y), {a}, [](Variable* s) {
    Matrix g = s->grad;
    // Uses the stored output y, as the derivative of tanh is 1 - y * y; an output of 0.5 scales
    // the gradient by 0.75.
    for (std::uint64_t k = 0; k < g.size(); ++k) g.data()[k] *= 1.0f - s->value.data()[k] * s->value.data()[k];
    s->parents[0]->accumulate(std::move(g));
  });
}

VarPtr sum(const VarPtr& a) {
  float t = 0.0f;
  for (std::uint64_t k = 0; k < a->value.size(); ++k) t += a->value.data()[k];
  return node(Matrix(1, 1, t), {a}, [](Variable* s) {
    const Variable& p = *s->parents[0];
    // Each element has derivative 1 in a sum, so the single incoming number fills a matrix of the
    // parent's shape.
    p.requires_grad ? s->parents[0]->accumulate(Matrix(p.value.rows(), p.value.cols(), s->grad(0, 0))) : void();
  });
}

Matrix filled(std::uint64_t r, std::uint64_t c, float start, float step) {
  Matrix m(r, c, 0.0f);
  // Values follow storage order: filled(2, 3, 0.3f, 0.1f) runs from 0.3 to 0.8.
  for (std::uint64_t k = 0; k < m.size(); ++k) m.data()[k] = start + step * static_cast<float>(k);
  return m;
}

// fn(x) = tanh(tanh(x * w1) * w2): two parameters, four intermediate nodes.
struct TwoLayer {
  VarPtr w1 = std::make_shared<Variable>(filled(2, 3, 0.3f, 0.1f), true);
  VarPtr w2 = std::make_shared<Variable>(filled(2, 3, -0.5f, 0.2f), true);
  corvane::SubNetwork fn() const {
    // Captures handles by value, so the function can outlive this struct and its gradients still
    // land in the same w1 and w2.
    return [w1 = w1, w2 = w2](const VarPtr& x) { return tanh_op(mul(tanh_op(mul(x, w1)), w2)); };
  }
};

void expect_near(const Matrix& a, const Matrix& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.cols(), b.cols());
  for (std::uint64_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a.data()[k], b.data()[k], 1e-6f) << k;
}

}  // namespace

TEST(Checkpoint, WithRecordingOffReturnsTheSubNetworksOwnHandle) {
  VarPtr x = std::make_shared<Variable>(filled(2, 3, 0.0f, 1.0f), true);
  VarPtr seen;
  NoGrad off;
  VarPtr y = checkpoint([&](const VarPtr& v) { return seen = tanh_op(v); }, x);
  // Equal handles show that no checkpoint node was wrapped around the result.
  EXPECT_EQ(y, seen);
}

TEST(Checkpoint, GradientsMatchThePlainPathAndTheNodeKeepsOnlyItsInput) {
  // Two nets with equal starting values, because gradients accumulate in the parameters and a
  // shared net would mix both runs.
  TwoLayer plain, ckpt;
  VarPtr x1 = std::make_shared<Variable>(filled(2, 3, -1.0f, 0.4f), true);
  VarPtr x2 = std::make_shared<Variable>(filled(2, 3, -1.0f, 0.4f), true);

  VarPtr y1 = plain.fn()(x1);
  VarPtr y2 = checkpoint(ckpt.fn(), x2);
  // w1 and w2 are not parents of the node; their gradients can come only from the recomputation in
  // backward.
  ASSERT_EQ(y2->parents.size(), 1u);
  EXPECT_EQ(y2->parents[0], x2);
  EXPECT_TRUE(y2->requires_grad);
  expect_near(y1->value, y2->value);

  corvane::backward(sum(y1));
  corvane::backward(sum(y2));
  expect_near(x1->grad, x2->grad);
  expect_near(plain.w1->grad, ckpt.w1->grad);
  expect_near(plain.w2->grad, ckpt.w2->grad);
}

TEST(Checkpoint, ForwardKeepsFewerLiveNodesThanThePlainPath) {
  TwoLayer net;
  VarPtr x = std::make_shared<Variable>(filled(2, 3, 0.1f, 0.1f), true);
  // Taken after the parameters and x exist, so the differences count only what the forward pass
  // leaves alive.
  const auto base = corvane::live_variables();
  VarPtr plain = net.fn()(x);
  const auto plain_nodes = corvane::live_variables() - base;
  // Frees the plain graph's two products and two tanh nodes before the second count; otherwise
  // they would be added to it.
  plain.reset();
  VarPtr ck = checkpoint(net.fn(), x);
  const auto ckpt_nodes = corvane::live_variables() - base;
  EXPECT_EQ(plain_nodes, 4);
  EXPECT_EQ(ckpt_nodes, 1);
  ck.reset();
  EXPECT_EQ(corvane::live_variables(), base);
}

TEST(Checkpoint, InputWithoutGradientsStillFillsTheParameters) {
  TwoLayer plain, ckpt;
  VarPtr x = std::make_shared<Variable>(filled(2, 3, 0.2f, 0.3f), false);
  corvane::backward(sum(plain.fn()(x)));
  // The parameters are hidden inside the function, so the node must require gradients even though
  // x does not; otherwise sum would stop the pass.
  corvane::backward(sum(checkpoint(ckpt.fn(), x)));
  expect_near(plain.w1->grad, ckpt.w1->grad);
  expect_near(plain.w2->grad, ckpt.w2->grad);
  EXPECT_EQ(x->grad.rows(), 0u);
}

TEST(Checkpoint, OuterBackwardUnderNoGradRecomputesWithoutRecording) {
  TwoLayer net;
  VarPtr x = std::make_shared<Variable>(filled(2, 3, 0.2f, 0.3f), true);
  // Built while recording is on; only the backward call below runs under NoGrad, so the
  // recomputation has no graph through which to reach w1, w2 or x.
  VarPtr loss = sum(checkpoint(net.fn(), x));
  {
    NoGrad off;
    corvane::backward(loss);
  }
  EXPECT_EQ(net.w1->grad.rows(), 0u);
  EXPECT_EQ(net.w2->grad.rows(), 0u);
  EXPECT_EQ(x->grad.rows(), 0u);
}

TEST(Checkpoint, RecomputedShapeChangeIsAnError) {
  VarPtr x = std::make_shared<Variable>(filled(2, 3, 0.0f, 1.0f), true);
  int calls = 0;
  auto fn = [&](const VarPtr& v) {
    // The first call is the forward pass and gives 2x3; the recomputation gives 3x2. Both hold six
    // elements, so comparing sizes alone would miss the change.
    return ++calls == 1 ? tanh_op(v) : std::make_shared<Variable>(Matrix(3, 2, 1.0f), true);
  };
  VarPtr loss = sum(checkpoint(fn, x));
  EXPECT_EQ(runtime_error_of([&] { corvane::backward(loss); }), "checkpoint: recomputed output shape mismatch");
}

TEST(Checkpoint, ThrowingSubNetworkRestoresRecordingAndNullResultIsRefused) {
  VarPtr x = std::make_shared<Variable>(filled(1, 1, 0.0f, 1.0f), true);
  EXPECT_THROW(checkpoint([](const VarPtr&) -> VarPtr { throw std::logic_error("boom"); }, x), std::logic_error);
  // The flag must be back on although the exception left checkpoint midway.
  EXPECT_TRUE(corvane::grad_enabled());
  EXPECT_EQ(runtime_error_of([&] { checkpoint([](const VarPtr&) { return VarPtr(); }, x); }),
            "checkpoint: sub-network returned no Variable");
  EXPECT_TRUE(corvane::grad_enabled());
}

TEST(Checkpoint, SecondBackwardRecomputesAgain) {
  TwoLayer net;
  VarPtr x = std::make_shared<Variable>(filled(2, 3, 0.2f, 0.3f), true);
  int calls = 0;
  auto inner = net.fn();
  VarPtr loss = sum(checkpoint([&](const VarPtr& v) { ++calls; return inner(v); }, x));
  corvane::backward(loss);
  // A copy, since the second backward adds to the same gradient.
  Matrix once = net.w1->grad;
  corvane::backward(loss);
  // One forward call plus one recomputation for each of the two backward passes.
  EXPECT_EQ(calls, 3);
  // The second pass pushes the root's 2 into the node (grad 3), whose recomputation adds 3x: 4x in all.
  for (std::uint64_t k = 0; k < once.size(); ++k) EXPECT_NEAR(net.w1->grad.data()[k], 4.0f * once.data()[k], 1e-5f);
}

// Parameters used only inside a checkpointed sub-network are announced by its nested pass, with their
// final gradients, before the outer pass goes on below the checkpoint.
TEST(Checkpoint, GradReadyHooksRunInsideTheNestedPass) {
  TwoLayer plain, ckpt;
  VarPtr x1 = std::make_shared<Variable>(filled(2, 3, -1.0f, 0.4f), true);
  VarPtr x2 = std::make_shared<Variable>(filled(2, 3, -1.0f, 0.4f), true);
  std::vector<std::string> log;
  for (auto& [p, name] : {std::pair{ckpt.w1, "w1"}, {ckpt.w2, "w2"}}) {
    const std::string n = name;
    // n is captured by value because each hook outlives its loop step; log by reference, as it
    // lives until the test ends.
    p->on_grad_ready = [&log, n] { log.push_back(n); };
  }
  // x2 feeds the checkpoint through an outer step that logs when it runs.
  VarPtr below = node(x2->value, {x2}, [&log](Variable* s) {
    // Passes the gradient on unchanged, so this step affects only the log.
    log.push_back("below");
    s->parents[0]->accumulate(s->grad);
  });
  corvane::backward(sum(plain.fn()(x1)));
  corvane::backward(sum(checkpoint(ckpt.fn(), below)), false);
  // w2 comes first because the nested pass walks backwards and the second product is the last to
  // use a parameter.
  EXPECT_EQ(log, (std::vector<std::string>{"w2", "w1", "below"}));
  expect_near(plain.w1->grad, ckpt.w1->grad);
  expect_near(plain.w2->grad, ckpt.w2->grad);
}
