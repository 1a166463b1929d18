/*
 * Checks how a tree of modules names its parameters, exports them as a dictionary of matrices and
 * loads them back. Trees are built by hand from a bare test module, and a parameter's key is the
 * path of child names from the root, joined by dots. Loading writes into the existing variables,
 * so pointers taken beforehand see the new values. Strictness decides whether missing and
 * unexpected keys are errors; shapes are checked either way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "nn/module.h"
#include "op_check.h"

using corvane::StateDict;
using corvane::VarPtr;
using corvane::nn::Module;

namespace {

using op_check::runtime_error_of;

// A module whose parameters and children are added from the outside.
struct Node : Module {
  // Returns the registered variable itself, so a test can hold it and watch what loading does to
  // it.
  VarPtr add_param(const std::string& name, std::uint64_t rows, std::uint64_t cols, float v) {
    return reg(name, Matrix(rows, cols, v));
  }
  std::shared_ptr<Node> add_child(const std::string& name) {
    auto c = std::make_shared<Node>();
    // The tree and the caller share ownership of the child, so the returned pointer can be used to
    // add grandchildren or parameters.
    children.emplace_back(name, c);
    return c;
  }
};

// wte, wpe, h.0 ... h.11, ln_f: the child layout of a GPT2 model, one small parameter per leaf.
std::shared_ptr<Node> gpt_like(float base) {
  // base shifts every value, so two trees of the same layout can be told apart: wte.weight holds
  // 101 for base 100 and 1 for base 0.
  auto root = std::make_shared<Node>();
  root->add_child("wte")->add_param("weight", 3, 2, base + 1);
  root->add_child("wpe")->add_param("weight", 2, 2, base + 2);
  for (int i = 0; i < 12; ++i) {
    // The dot is part of one child's name; there is no separate "h" level, yet the joined keys
    // look as if there were.
    auto block = root->add_child("h." + std::to_string(i));
    block->add_child("ln_1")->add_param("weight", 1, 2, base + 10 + i);
    block->add_child("attn")->add_child("c_attn")->add_param("bias", 1, 6, base + 30 + i);
  }
  auto ln_f = root->add_child("ln_f");
  ln_f->add_param("weight", 1, 2, base + 3);
  ln_f->add_param("bias", 1, 2, base + 4);
  return root;
}

}  // namespace

TEST(Module, EmptyModuleHasNothingAndRefusesUnexpectedKeysWhenStrict) {
  Node m;
  EXPECT_TRUE(m.named_parameters().empty());
  EXPECT_TRUE(m.state_dict().empty());
  EXPECT_EQ(m.parameter_count(), 0u);
  // zeta is listed first but alpha is the one reported, because the dictionary is walked in sorted
  // order.
  StateDict sd{{"zeta", Matrix(1, 1, 0.0f)}, {"alpha", Matrix(1, 1, 0.0f)}};
  EXPECT_EQ(runtime_error_of([&] { m.load_state_dict(sd, true, {}); }), "load_state_dict: unexpected key alpha");
  EXPECT_NO_THROW(m.load_state_dict(sd, false, {}));
}

TEST(Module, NamedParametersFollowChildOrderWhileStateDictSortsByBytes) {
  auto m = gpt_like(0);
  auto named = m->named_parameters();
  // Two embeddings, two parameters in each of 12 blocks and two in ln_f make 28. Block i starts at
  // index 2 + 2 * i, so h.11 starts at 24 and ln_f at 26.
  ASSERT_EQ(named.size(), 2u + 12u * 2u + 2u);
  EXPECT_EQ(named[0].first, "wte.weight");
  EXPECT_EQ(named[1].first, "wpe.weight");
  EXPECT_EQ(named[2].first, "h.0.ln_1.weight");
  EXPECT_EQ(named[3].first, "h.0.attn.c_attn.bias");
  EXPECT_EQ(named[24].first, "h.11.ln_1.weight");
  EXPECT_EQ(named[26].first, "ln_f.weight");
  EXPECT_EQ(named[27].first, "ln_f.bias");

  StateDict sd = m->state_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : sd) keys.push_back(k);
  auto pos = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  // Keys sort as text, so '1' before '2' puts block 10 ahead of block 2. On the next line '.'
  // sorts before '0', which puts h.1. ahead of h.10.
  EXPECT_LT(pos("h.10.ln_1.weight"), pos("h.2.attn.c_attn.bias"));
  EXPECT_LT(pos("h.1.ln_1.weight"), pos("h.10.attn.c_attn.bias"));
  EXPECT_EQ(keys.front(), "h.0.attn.c_attn.bias");
  EXPECT_EQ(keys.back(), "wte.weight");
  // Counts elements, not matrices: 6 + 4 + 12 * (2 + 6) + 4 = 110.
  EXPECT_EQ(m->parameter_count(), 6u + 4u + 12u * 8u + 4u);
}

TEST(Module, StateDictRoundTripsIntoAFreshModuleAndHoldsCopies) {
  auto src = gpt_like(100);
  auto dst = gpt_like(0);
  StateDict sd = src->state_dict();
  src->parameters()[0]->value(0, 0) = -7.0f;  // later changes do not reach a returned dict
  EXPECT_EQ(sd.at("wte.weight")(0, 0), 101.0f);

  VarPtr before = dst->parameters()[0];
  // Gives the target a gradient before loading, so the last check can show that loading leaves it
  // alone.
  before->accumulate(Matrix(3, 2, 5.0f));
  dst->load_state_dict(sd, true, {});
  auto dst_named = dst->named_parameters();
  for (const auto& [key, p] : dst_named) {
    const Matrix& want = sd.at(key);
    for (std::uint64_t k = 0; k < want.size(); ++k) ASSERT_EQ(p->value.data()[k], want.data()[k]) << key;
  }
  EXPECT_EQ(dst->parameters()[0], before);  // same Variable, value replaced
  EXPECT_EQ(before->grad(2, 1), 5.0f);      // gradient untouched
}

TEST(Module, MissingKeysAreReportedUnlessAllowed) {
  auto m = gpt_like(0);
  StateDict sd = gpt_like(50)->state_dict();
  sd.erase("ln_f.bias");
  EXPECT_EQ(runtime_error_of([&] { m->load_state_dict(sd, true, {}); }), "load_state_dict: missing key ln_f.bias");

  auto fresh = gpt_like(0);
  EXPECT_NO_THROW(fresh->load_state_dict(sd, true, {"ln_f.bias"}));
  // This key was allowed to be missing, so the value stays 0 + 4 from the fresh tree; the loaded
  // tree would have given 54.
  EXPECT_EQ(fresh->named_parameters().back().second->value(0, 1), 4.0f);   // left as it was
  EXPECT_EQ(fresh->named_parameters().front().second->value(0, 0), 51.0f);  // loaded

  // allow_missing never excuses an unexpected key; strict false checks nothing but shapes.
  sd.emplace("extra", Matrix(1, 1, 0.0f));
  EXPECT_EQ(runtime_error_of([&] { gpt_like(0)->load_state_dict(sd, true, {"ln_f.bias", "extra"}); }),
            "load_state_dict: unexpected key extra");
  EXPECT_NO_THROW(gpt_like(0)->load_state_dict(sd, false, {}));
}

TEST(Module, ShapeMismatchLeavesEarlierKeysLoaded) {
  Node m;
  VarPtr a = m.add_param("a", 1, 2, 0.0f);
  VarPtr b = m.add_param("b", 2, 2, 0.0f);
  // b is offered as 2 x 3 but registered as 2 x 2.
  StateDict sd{{"a", Matrix(1, 2, 3.0f)}, {"b", Matrix(2, 3, 3.0f)}};
  EXPECT_EQ(runtime_error_of([&] { m.load_state_dict(sd, true, {}); }), "load_state_dict: shape mismatch at b");
  // Loading is not all or nothing: a has already received 3 when b throws. A caller that catches
  // the error holds a partly loaded module.
  EXPECT_EQ(a->value(0, 1), 3.0f);
  EXPECT_EQ(b->value(1, 1), 0.0f);
  // Non-strict still checks shapes.
  EXPECT_EQ(runtime_error_of([&] { m.load_state_dict(sd, false, {}); }), "load_state_dict: shape mismatch at b");
}

TEST(Module, DuplicateNamesKeepTheFirstEntry) {
  Node m;
  VarPtr first = m.add_param("w", 1, 1, 1.0f);
  VarPtr second = m.add_param("w", 1, 1, 2.0f);
  // The list keeps both entries named w, but a dictionary can hold one, and the first registered
  // wins on both export and load.
  auto named = m.named_parameters();
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].second, first);
  EXPECT_EQ(named[1].second, second);
  EXPECT_EQ(m.state_dict().at("w")(0, 0), 1.0f);
  // Strict loading accepts this: the second w is neither filled nor reported as missing.
  m.load_state_dict({{"w", Matrix(1, 1, 9.0f)}}, true, {});
  EXPECT_EQ(first->value(0, 0), 9.0f);
  EXPECT_EQ(second->value(0, 0), 2.0f);
}

TEST(Module, SetTrainingReachesEveryDescendant) {
  auto root = std::make_shared<Node>();
  auto child = root->add_child("a");
  auto grandchild = child->add_child("b");
  EXPECT_TRUE(grandchild->is_training());
  root->set_training(false);
  EXPECT_FALSE(root->is_training());
  EXPECT_FALSE(child->is_training());
  EXPECT_FALSE(grandchild->is_training());
  root->set_training(true);
  EXPECT_TRUE(grandchild->is_training());
}

TEST(Module, ParametersAreLiveLeavesThatRequireGradients) {
  Node m;
  VarPtr w = m.add_param("w", 2, 3, 0.5f);
  auto ps = m.parameters();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0], w);
  EXPECT_TRUE(w->requires_grad);
  EXPECT_TRUE(w->parents.empty());
  EXPECT_FALSE(static_cast<bool>(w->backward_fn));
  // The gradient has no shape until something is accumulated, so zero rows means "no gradient
  // yet".
  EXPECT_EQ(w->grad.rows(), 0u);
}
