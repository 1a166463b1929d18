/*
 * Tests a GPT2 model and its Block layer at sizes small enough to work out by hand. Parameter
 * counts, key order and initial weights are compared with formulas spelled out here, while forward
 * and backward results are compared between two models built from one config and seed, which
 * therefore start with equal weights. The graph tests read corvane::live_variables() as a
 * difference, so the baseline has to be taken after the models exist and the results have to be
 * held while counting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>

#include "nn/gpt2.h"
#include "nn/init.h"
#include "ops/ops.h"
#include "op_check.h"

using corvane::VarPtr;
using corvane::Variable;
using corvane::nn::Block;
using corvane::nn::GPT2;
using corvane::nn::GPT2Config;
using corvane::nn::init_normal;

namespace {

using op_check::bit_equal;

// All five arguments share one integer type, so a swapped pair still compiles; the order is
// vocabulary, context length, width, layers, heads.
GPT2Config tiny(std::uint64_t vocab, std::uint64_t n_ctx, std::uint64_t d, std::uint64_t layers, std::uint64_t heads) {
  GPT2Config c;
  c.vocab = vocab;
  c.n_ctx = n_ctx;
  c.d = d;
  c.n_layers = layers;
  c.n_heads = heads;
  return c;
}

const std::vector<std::int32_t> kIds = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};
// The ids moved one place left with 9 appended, so position 0 (id 3) has target 1. Every value is
// below 10, the smallest vocabulary these lists are used with.
const std::vector<std::int32_t> kTargets = {1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9};

}  // namespace

TEST(GPT2Model, ParameterCountFollowsTheFormula) {
  // The second config has no layers, which removes the block term: 7*4 + 3*4 + 0 + 2*4 = 48.
  const std::vector<GPT2Config> configs = {tiny(16, 4, 8, 2, 2), tiny(7, 3, 4, 0, 1), tiny(11, 5, 12, 3, 4)};
  for (const GPT2Config& c : configs) {
    GPT2 m(c, 0);
    // Per block, the weights give 3d² + d² in attention and 4d² + 4d² in the MLP, hence 12d². The
    // biases give 3d + d + 4d + d and the two norms 4d, hence 13d. For the first config: 128 + 32
    // + 2*872 + 16 = 1920.
    EXPECT_EQ(m.parameter_count(), c.vocab * c.d + c.n_ctx * c.d + c.n_layers * (12 * c.d * c.d + 13 * c.d) + 2 * c.d);
  }
  EXPECT_EQ(GPT2(configs[0], 0).parameter_count(), 1920u);
  // Default configuration, by the same formula.
  const GPT2Config def;
  EXPECT_EQ(def.vocab * def.d + def.n_ctx * def.d + def.n_layers * (12 * def.d * def.d + 13 * def.d) + 2 * def.d,
            124439808u);
}

TEST(GPT2Model, KeysShapesAndOrder) {
  // Twelve layers are needed to get two-digit block indices, which the ordering check at the end
  // relies on.
  GPT2 m(tiny(16, 4, 8, 12, 2), 0);
  const auto named = m.named_parameters();
  // Fatal on mismatch, because the loop below indexes named by positions of want, which also has
  // 148 entries.
  ASSERT_EQ(named.size(), 2u + 12u * 12u + 2u);
  const std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> block_keys = {
      {"ln_1.weight", {1, 8}},         {"ln_1.bias", {1, 8}},         {"attn.c_attn.weight", {8, 24}},
      {"attn.c_attn.bias", {1, 24}},   {"attn.c_proj.weight", {8, 8}}, {"attn.c_proj.bias", {1, 8}},
      {"ln_2.weight", {1, 8}},         {"ln_2.bias", {1, 8}},         {"mlp.c_fc.weight", {8, 32}},
      {"mlp.c_fc.bias", {1, 32}},      {"mlp.c_proj.weight", {32, 8}}, {"mlp.c_proj.bias", {1, 8}}};
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> want = {{"wte.weight", {16, 8}},
                                                                                       {"wpe.weight", {4, 8}}};
  for (int i = 0; i < 12; ++i)
    for (const auto& [k, shape] : block_keys) want.push_back({"h." + std::to_string(i) + "." + k, shape});
  want.push_back({"ln_f.weight", {1, 8}});
  want.push_back({"ln_f.bias", {1, 8}});
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(named[k].first, want[k].first);
    EXPECT_EQ(named[k].second->value.rows(), want[k].second.first) << want[k].first;
    EXPECT_EQ(named[k].second->value.cols(), want[k].second.second) << want[k].first;
  }
  const auto sd = m.state_dict();
  EXPECT_EQ(sd.begin()->first, "h.0.attn.c_attn.bias");
  // state_dict() iterates in string order, not layer order: "h.10." sorts before "h.2." because
  // '1' is less than '2'. named_parameters() keeps layer order instead.
  EXPECT_LT(std::distance(sd.begin(), sd.find("h.10.ln_2.bias")), std::distance(sd.begin(), sd.find("h.2.attn.c_attn.bias")));
}

TEST(GPT2Model, SubLayerSeedsFollowTheOffsets) {
  for (std::uint32_t seed : {0u, 12345u, 4294967250u}) {  // the last wraps modulo 2^32
    GPT2 m(tiny(16, 4, 8, 3, 2), seed);
    EXPECT_TRUE(bit_equal(m.wte->weight->value, init_normal(16, 8, (seed + 31u) * 104729u + 3u)));
    EXPECT_TRUE(bit_equal(m.wpe->weight->value, init_normal(4, 8, (seed + 37u) * 104729u + 3u)));
    for (std::uint32_t i = 0; i < 3; ++i) {
      const Block& b = *m.blocks[i];
      // With seed 4294967250 this sum itself wraps: adding 64 gives 18 for block 0. The unsigned
      // type keeps that well defined.
      const std::uint32_t attn = seed + 64u + i, mlp = seed + 70u + i;
      EXPECT_TRUE(bit_equal(b.attn->c_attn->weight->value, init_normal(8, 24, (attn + 11u) * 7919u + 1u)));
      EXPECT_TRUE(bit_equal(b.attn->c_proj->weight->value, init_normal(8, 8, (attn + 13u) * 7919u + 1u)));
      EXPECT_TRUE(bit_equal(b.mlp->c_fc->weight->value, init_normal(8, 32, (mlp + 17u) * 7919u + 1u)));
      EXPECT_TRUE(bit_equal(b.mlp->c_proj->weight->value, init_normal(32, 8, (mlp + 19u) * 7919u + 1u)));
      EXPECT_EQ(b.ln_1->eps, 1e-5f);
    }
  }
}

TEST(GPT2Model, CheckpointedBlocksGiveTheSameLogitsAndGradientsWithFewerLiveNodes) {
  const GPT2Config c = tiny(10, 8, 8, 3, 2);
  GPT2 plain(c, 7), ckpt(c, 7);
  ckpt.checkpoint_blocks = true;

  // Read after both models are built, so their parameters cancel out of the differences. The
  // logits and loss variables stay in scope to keep each graph alive while it is counted.
  const auto base = corvane::live_variables();
  // The second argument is the sequence length: 12 ids become three sequences of 4, which fit the
  // context of 8. Passing 0 would make one sequence of 12.
  VarPtr logits_plain = plain.forward(kIds, 4);
  VarPtr loss_plain = corvane::ops::cross_entropy(logits_plain, kTargets);
  const auto plain_nodes = corvane::live_variables() - base;
  VarPtr logits_ckpt = ckpt.forward(kIds, 4);
  VarPtr loss_ckpt = corvane::ops::cross_entropy(logits_ckpt, kTargets);
  const auto ckpt_nodes = corvane::live_variables() - base - plain_nodes;
  EXPECT_LT(ckpt_nodes * 2, plain_nodes) << ckpt_nodes << " vs " << plain_nodes;

  EXPECT_TRUE(bit_equal(logits_plain->value, logits_ckpt->value));
  corvane::backward(loss_plain);
  corvane::backward(loss_ckpt);
  // Unlike the logits, gradients are compared with a tolerance: for a gradient of 0.1 the allowed
  // difference is 2e-6.
  const auto a = plain.named_parameters(), b = ckpt.named_parameters();
  for (std::size_t k = 0; k < a.size(); ++k) {
    const Matrix &ga = a[k].second->grad, &gb = b[k].second->grad;
    ASSERT_EQ(ga.size(), gb.size()) << a[k].first;
    for (std::uint64_t e = 0; e < ga.size(); ++e)
      ASSERT_NEAR(ga.data()[e], gb.data()[e], 1e-6f + 1e-5f * std::abs(ga.data()[e])) << a[k].first << "[" << e << "]";
  }
}

TEST(GPT2Model, ReleasingBackwardGivesTheSameGradientBitsAndLeavesOnlyTheParameters) {
  const GPT2Config c = tiny(10, 8, 8, 3, 2);
  for (bool checkpointed : {false, true}) {
    GPT2 kept(c, 7), released(c, 7);
    kept.checkpoint_blocks = released.checkpoint_blocks = checkpointed;
    corvane::backward(corvane::ops::cross_entropy(kept.forward(kIds, 4), kTargets));
    // The graph of kept was a temporary and is gone by now, so the baseline holds no nodes from
    // it.
    const auto base = corvane::live_variables();
    VarPtr loss = corvane::ops::cross_entropy(released.forward(kIds, 4), kTargets);
    // Passing false drops the graph during the backward pass; the gradients must survive in the
    // parameters.
    corvane::backward(loss, false);
    EXPECT_EQ(corvane::live_variables(), base + 1) << "only the held loss node is left";
    const auto a = kept.named_parameters(), b = released.named_parameters();
    for (std::size_t k = 0; k < a.size(); ++k)
      EXPECT_TRUE(bit_equal(a[k].second->grad, b[k].second->grad)) << a[k].first << " ckpt=" << checkpointed;
  }
}

TEST(GPT2Model, WithRecordingOffTheFlagChangesNothing) {
  GPT2 m(tiny(10, 12, 8, 2, 2), 1);
  m.checkpoint_blocks = true;
  corvane::NoGrad off;
  const auto base = corvane::live_variables();
  VarPtr y = m.forward(kIds, 0);
  EXPECT_FALSE(y->requires_grad);
  EXPECT_TRUE(y->parents.empty());
  // With no parents recorded, intermediate results die inside forward and only y remains.
  EXPECT_EQ(corvane::live_variables() - base, 1);
  m.checkpoint_blocks = false;
  EXPECT_TRUE(bit_equal(y->value, m.forward(kIds, 0)->value));
}

TEST(BlockLayer, ChildrenInOrderAndDeterministicForward) {
  Block b(8, 2, 3);
  std::vector<std::string> keys;
  for (const auto& [k, p] : b.named_parameters()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "ln_1.weight");
  EXPECT_EQ(keys[2], "attn.c_attn.weight");
  EXPECT_EQ(keys[6], "ln_2.weight");
  EXPECT_EQ(keys.back(), "mlp.c_proj.bias");
  Matrix xm(6, 8, 0.0f);
  for (std::uint64_t k = 0; k < xm.size(); ++k) xm.data()[k] = std::cos(0.3f * float(k));
  VarPtr x = std::make_shared<Variable>(xm, false);
  b.set_training(false);
  // Copies the matrix, since the node returned by forward is a temporary. The later calls show
  // that the training flag has no effect on the output.
  const Matrix y1 = b.forward(x, 3)->value;
  b.set_training(true);
  EXPECT_TRUE(bit_equal(y1, b.forward(x, 3)->value));
  EXPECT_FALSE(bit_equal(y1, b.forward(x, 0)->value));  // one sequence of 6 differs from two of 3
}
