/*
 * Tests the autograd engine on small graphs whose gradients can be worked out by hand. leaf makes
 * inputs, while scale and add build 1x1 nodes whose steps read their own gradient and accumulate
 * into their parents, optionally logging when they run. backward orders the graph, adds one to the
 * root's gradient and runs the steps from the root down. The tests cover that order, accumulation
 * over repeated passes, NoGrad, node lifetime, the releasing mode and the on_grad_ready hook.
 * Lifetime tests compare live_variables with a count taken at their start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "autograd/variable.h"
#include "op_check.h"

namespace {

using corvane::backward;
using corvane::NoGrad;
using corvane::VarPtr;
using corvane::Variable;
using op_check::node;
using op_check::runtime_error_of;

// The gradient starts unallocated with zero rows, which is how the tests recognise a variable that
// nothing has reached.
VarPtr leaf(float v, bool requires_grad = true, std::uint64_t rows = 1, std::uint64_t cols = 1) {
  return std::make_shared<Variable>(Matrix(rows, cols, v), requires_grad);
}

// y = s * x (1 x 1), optionally logging when its step runs.
VarPtr scale(const VarPtr& x, float s, std::vector<std::string>* log = nullptr, std::string name = "") {
  // The step captures no pointer to x and reaches it through self->parents, so dropping the parent
  // links is enough to let go of the input. The log is held by raw pointer and must outlive the
  // backward call.
  return node(Matrix(1, 1, x->value(0, 0) * s), {x}, [s, log, name](Variable* self) {
    if (log) log->push_back(name);
    const VarPtr& p = self->parents[0];
    if (p->requires_grad) p->accumulate(self->grad * s);
  });
}

// y = a + b (1 x 1).
VarPtr add(const VarPtr& a, const VarPtr& b, std::vector<std::string>* log = nullptr, std::string name = "") {
  return node(Matrix(1, 1, a->value(0, 0) + b->value(0, 0)), {a, b}, [log, name](Variable* self) {
    if (log) log->push_back(name);
    // With the same variable passed twice, the parent list holds it twice and it receives the
    // gradient twice, as several tests below rely on.
    for (const VarPtr& p : self->parents)
      if (p->requires_grad) p->accumulate(self->grad);
  });
}

// Usable only once a gradient has been allocated. Tests that expect none look at grad.rows()
// instead.
float grad_of(const VarPtr& v) { return v->grad(0, 0); }

TEST(Engine, TopologicalOrderListsParentsFirstInStoredOrder) {
  auto a = leaf(1), b = leaf(2);
  auto c = add(a, b), d = scale(a, 2.0f);
  auto e = add(c, d);
  // Following stored parent order, e leads to c, which lists a and b first. d comes next, and its
  // input a is already listed, giving a, b, c, d, e.
  const std::vector<Variable*> order = corvane::topological_order(e.get());
  const std::vector<Variable*> want = {a.get(), b.get(), c.get(), d.get(), e.get()};
  EXPECT_EQ(order, want);
}

TEST(Engine, BackwardRunsRootFirstAndEachStepAfterAllItsConsumers) {
  std::vector<std::string> log;
  auto x = leaf(3);
  auto u = scale(x, 2.0f, &log, "u");
  auto v = scale(u, 5.0f, &log, "v");
  auto w = add(u, v, &log, "w");
  auto root = scale(w, 1.0f, &log, "root");
  backward(root);
  // u feeds both w and v, so its step has to wait for v's. By then it holds 1 from w and 5 from v,
  // and it passes 6 * 2 = 12 on to x.
  EXPECT_EQ(log, (std::vector<std::string>{"root", "w", "v", "u"}));
  // dw/dx = 2 + 5 * 2
  EXPECT_EQ(grad_of(x), 12.0f);
  EXPECT_EQ(grad_of(u), 6.0f);
}

TEST(Engine, RootMustBeOneByOne) {
  auto x = std::make_shared<Variable>(Matrix(1, 3, 1.0f), true);
  EXPECT_EQ(runtime_error_of([&] { backward(x); }), "backward: root must be a [1,1] scalar (compose with mean/sum)");
  EXPECT_EQ(x->grad.rows(), 0u) << "a refused root gets no gradient";
}

TEST(Engine, LeafRootGetsOneAndEachCallAddsOne) {
  auto x = leaf(5);
  backward(x);
  EXPECT_EQ(grad_of(x), 1.0f);
  // The root is seeded by adding one to its gradient, not by setting it to one, hence 2 after the
  // second call.
  backward(x);
  EXPECT_EQ(grad_of(x), 2.0f);
}

TEST(Engine, DiamondListsTheSharedInputOnceAndSumsBothContributions) {
  auto x = leaf(1);
  std::vector<float> seen_by_mid;
  // mid has a step of its own, so we can see that both branches arrived before it ran.
  auto mid = node(Matrix(1, 1, 1.0f), {x}, [&seen_by_mid](Variable* self) {
    seen_by_mid.push_back(self->grad(0, 0));
    self->parents[0]->accumulate(self->grad);
  });
  auto y = add(mid, mid);
  const auto order = corvane::topological_order(y.get());
  EXPECT_EQ(std::count(order.begin(), order.end(), mid.get()), 1);
  backward(y);
  // add pushes 1 into mid for each of its two parent entries. A single entry of 2 shows that mid's
  // step ran once, after both had arrived.
  EXPECT_EQ(seen_by_mid, std::vector<float>{2.0f});
  EXPECT_EQ(grad_of(x), 2.0f);

  auto p = leaf(1);
  auto left = scale(p, 3.0f), right = scale(p, 4.0f);
  backward(add(left, right));
  EXPECT_EQ(grad_of(p), 7.0f);
}

// Nothing is released between calls: a second backward pushes every stored gradient again.
TEST(Engine, SecondBackwardWithoutZeroGradRepushesStoredGradients) {
  auto deep = leaf(1), direct = leaf(1);
  auto h = scale(deep, 2.0f);
  auto root = add(h, direct);
  backward(root);
  EXPECT_EQ(grad_of(direct), 1.0f);
  EXPECT_EQ(grad_of(deep), 2.0f);
  // The seed raises root to 2, which it pushes in full: h and direct go from 1 to 3. h then pushes
  // its stored 3, not just the new 2, times its factor 2, so deep gains 6.
  backward(root);
  EXPECT_EQ(grad_of(root), 2.0f);
  EXPECT_EQ(grad_of(direct), 3.0f);  // 1 + 2
  EXPECT_EQ(grad_of(h), 3.0f);
  EXPECT_EQ(grad_of(deep), 8.0f);  // 2 + 2 * 3
}

TEST(Engine, NodesWithoutStepOrGradientAreSkipped) {
  auto x = leaf(1);
  auto frozen = leaf(4, false);
  bool ran = false;
  // A branch that never receives a gradient: its step must not run.
  auto dead = node(Matrix(1, 1, 0.0f), {x}, [&ran](Variable*) { ran = true; });
  auto root = node(Matrix(1, 1, 4.0f), {x, frozen, dead}, [](Variable* self) {
    self->parents[0]->accumulate(self->grad);
  });
  backward(root);
  EXPECT_FALSE(ran);
  EXPECT_EQ(grad_of(x), 1.0f);
  EXPECT_EQ(frozen->grad.rows(), 0u);
}

TEST(Engine, ExceptionInAStepStopsTheWalkAndKeepsEarlierGradients) {
  auto x = leaf(1);
  auto failing = node(Matrix(1, 1, 1.0f), {x}, [](Variable*) { throw std::runtime_error("step failed"); });
  auto root = scale(failing, 2.0f);
  // root's step has already put 2 into failing when the exception leaves backward. Nothing is
  // rolled back, and x is never reached.
  EXPECT_THROW(backward(root), std::runtime_error);
  EXPECT_EQ(grad_of(failing), 2.0f);
  EXPECT_EQ(x->grad.rows(), 0u);
}

TEST(Engine, NoGradNestsAndIsPerThread) {
  EXPECT_TRUE(corvane::grad_enabled());
  auto x = leaf(2);
  {
    NoGrad outer;
    EXPECT_FALSE(corvane::grad_enabled());
    // Under the guard the value is still computed, but the result keeps no parents and no step,
    // although x itself wants a gradient.
    auto y = scale(x, 3.0f);
    EXPECT_FALSE(y->requires_grad);
    EXPECT_TRUE(y->parents.empty());
    EXPECT_FALSE(y->backward_fn);
    EXPECT_EQ(y->value(0, 0), 6.0f);
    {
      NoGrad inner;
      EXPECT_FALSE(corvane::grad_enabled());
    }
    EXPECT_FALSE(corvane::grad_enabled()) << "the inner guard must restore 'off'";
    bool other_thread = false;
    // A new thread starts with gradients enabled whatever the guard in this one says. The join
    // makes the write to other_thread complete before it is read.
    std::thread([&] { other_thread = corvane::grad_enabled(); }).join();
    EXPECT_TRUE(other_thread);
  }
  EXPECT_TRUE(corvane::grad_enabled());
  auto z = scale(x, 3.0f);
  EXPECT_TRUE(z->requires_grad);
  EXPECT_EQ(z->parents.size(), 1u);
}

TEST(Engine, InputsWithoutGradGiveALeaf) {
  auto a = leaf(1, false), b = leaf(2, false);
  auto c = add(a, b);
  EXPECT_FALSE(c->requires_grad);
  EXPECT_TRUE(c->parents.empty());
  EXPECT_FALSE(c->backward_fn);
}

TEST(Engine, ZeroGradZeroesAllocatedGradientsOnly) {
  auto x = leaf(1), untouched = leaf(1);
  auto y = scale(x, 3.0f);
  backward(y);
  // Allocated gradients keep their shape and become zero, and an unallocated one stays 0x0. Values
  // and parent links are left alone, and an empty list is accepted.
  corvane::zero_grad({x, untouched, y});
  EXPECT_EQ(x->grad.rows(), 1u);
  EXPECT_EQ(grad_of(x), 0.0f);
  EXPECT_EQ(grad_of(y), 0.0f);
  EXPECT_EQ(untouched->grad.rows(), 0u);
  EXPECT_EQ(untouched->grad.cols(), 0u);
  EXPECT_EQ(y->value(0, 0), 3.0f);
  EXPECT_EQ(y->parents.size(), 1u);
  corvane::zero_grad({});
}

TEST(Engine, AccumulateChecksShapeAfterAllocating) {
  auto x = std::make_shared<Variable>(Matrix(3, 2, 1.0f), true);
  // 2x3 has as many elements as 3x2, so comparing sizes alone would let it through. The refused
  // call still leaves a zeroed 3x2 gradient behind.
  EXPECT_EQ(runtime_error_of([&] { x->accumulate(Matrix(2, 3, 1.0f)); }), "accumulate: gradient shape mismatch");
  ASSERT_EQ(x->grad.rows(), 3u);
  ASSERT_EQ(x->grad.cols(), 2u);
  for (std::uint64_t k = 0; k < 6; ++k) EXPECT_EQ(x->grad.data()[k], 0.0f);

  Matrix g(3, 2, 0.5f);
  // Once by copy and once by move, 0.5 each, which must add up to 1.
  x->accumulate(g);
  x->accumulate(std::move(g));
  EXPECT_EQ(x->grad(2, 1), 1.0f);

  // Here it is the allocation that throws, since a gradient shaped like the 0x0 value cannot be
  // created.
  auto empty = std::make_shared<Variable>(Matrix(), true);
  EXPECT_EQ(runtime_error_of([&] { empty->accumulate(Matrix(1, 1, 1.0f)); }), "Matrix dimensions cannot be zero");
}

TEST(Engine, LiveCounterFollowsNodes) {
  const auto start = corvane::live_variables();
  {
    auto x = leaf(1);
    EXPECT_EQ(corvane::live_variables(), start + 1);
    auto y = scale(x, 2.0f);
    auto z = add(x, y);
    EXPECT_EQ(corvane::live_variables(), start + 3);
    // Only the test's own handles go away. z has x and y as parents, so all three nodes survive
    // until z does.
    x.reset();
    y.reset();
    EXPECT_EQ(corvane::live_variables(), start + 3) << "z keeps its inputs alive";
  }
  EXPECT_EQ(corvane::live_variables(), start);
}

// Releasing a long chain must not recurse through the destructors; a backward walk over it
// must not either.
TEST(Engine, MillionNodeChainBackwardAndRelease) {
  const auto start = corvane::live_variables();
  constexpr int kLength = 1'000'000;
  {
    auto x = leaf(1);
    VarPtr tip = x;
    for (int i = 0; i < kLength; ++i) tip = scale(tip, 1.0f);
    EXPECT_EQ(corvane::live_variables(), start + kLength + 1);
    backward(tip);
    EXPECT_EQ(grad_of(x), 1.0f);
    x.reset();
    // x was let go just before, so this drops the last outside handle and the whole chain of
    // 1,000,001 nodes goes at once. Freeing it by nested destructor calls could exhaust the stack.
    tip.reset();
    EXPECT_EQ(corvane::live_variables(), start);
  }
  // Nodes also held elsewhere stop the release there: the part below the last held node stays.
  {
    std::vector<VarPtr> kept;
    VarPtr tip = leaf(1);
    for (int i = 0; i < kLength; ++i) {
      tip = scale(tip, 1.0f);
      // Keeps ten nodes, for i = 0, 100,000 and so on up to 900,000. The last one holds the
      // 900,001 chain nodes up to itself plus the leaf, which is the count expected after tip is
      // reset.
      if (i % 100'000 == 0) kept.push_back(tip);
    }
    tip.reset();
    EXPECT_EQ(corvane::live_variables(), start + 1 + 900'001);
    kept.clear();
  }
  EXPECT_EQ(corvane::live_variables(), start);
}

// The releasing pass: same leaf gradients, interior state freed node by node, refused when reused.
TEST(ReleasingBackward, LeafGradientsEqualTheRetainingPass) {
  for (bool retain : {true, false}) {
    auto x = leaf(3), frozen = leaf(2, false);
    auto u = scale(x, 2.0f);
    auto v = scale(u, 5.0f);
    // x gets 2 * (1 + 5) = 12 in both modes. The frozen branch adds to the value only and must not
    // acquire a gradient.
    auto root = add(add(u, v), scale(frozen, 7.0f));
    backward(root, retain);
    EXPECT_EQ(grad_of(x), 12.0f) << "retain=" << retain;
    EXPECT_EQ(frozen->grad.rows(), 0u);
  }
}

TEST(ReleasingBackward, FreesInteriorGradientsStepsAndLinksButKeepsHeldValues) {
  auto x = leaf(3);
  auto u = scale(x, 2.0f);
  auto root = scale(u, 5.0f);
  backward(root, false);
  EXPECT_EQ(grad_of(x), 10.0f);
  // Both interior nodes lose gradient, step and links, including the root that the caller still
  // holds. The leaf x is not marked released and keeps its 10.
  for (const VarPtr& n : {u, root}) {
    EXPECT_TRUE(n->released);
    EXPECT_EQ(n->grad.rows(), 0u);
    EXPECT_FALSE(n->backward_fn);
    EXPECT_TRUE(n->parents.empty());
  }
  EXPECT_EQ(u->value(0, 0), 6.0f) << "a node held outside the graph keeps its value";
  EXPECT_FALSE(x->released);
}

TEST(ReleasingBackward, NodesHeldOnlyByTheGraphDieDuringThePass) {
  const auto start = corvane::live_variables();
  auto x = leaf(1);
  std::vector<std::int64_t> alive_at_step;
  // The deepest step reports how many nodes still exist when it runs: the interior nodes between
  // it and the root have already gone.
  auto bottom = node(Matrix(1, 1, 1.0f), {x}, [&alive_at_step](Variable* self) {
    alive_at_step.push_back(corvane::live_variables());
    self->parents[0]->accumulate(self->grad);
  });
  VarPtr tip = bottom;
  // Without this reset the test itself would keep bottom alive, and the final count, which expects
  // only x to remain, would be one too high.
  bottom.reset();
  for (int i = 0; i < 10; ++i) tip = scale(tip, 1.0f);
  // x, bottom and the ten scale nodes. Nine of those ten are freed before bottom's step runs,
  // which leaves the three counted there.
  EXPECT_EQ(corvane::live_variables(), start + 12);
  backward(tip, false);
  // x, bottom (running) and the root that the caller holds.
  EXPECT_EQ(alive_at_step, std::vector<std::int64_t>{start + 3});
  EXPECT_EQ(grad_of(x), 1.0f);
  tip.reset();
  EXPECT_EQ(corvane::live_variables(), start + 1);
}

TEST(ReleasingBackward, ALaterPassThroughAReleasedNodeIsRefusedBeforeAnythingChanges) {
  const std::string message = "backward: graph was released by an earlier backward(retain_graph=False)";
  auto x = leaf(1);
  auto h = scale(x, 2.0f);
  auto first = scale(h, 1.0f);
  backward(first, false);
  EXPECT_EQ(grad_of(x), 2.0f);
  // Both modes refuse: the same root again, and a new root built on the released h.
  auto second = add(h, h);
  for (const VarPtr& root : {first, second})
    for (bool retain : {true, false}) EXPECT_EQ(runtime_error_of([&] { backward(root, retain); }), message);
  EXPECT_EQ(second->grad.rows(), 0u) << "the refused root is not seeded";
  EXPECT_EQ(grad_of(x), 2.0f);
}

TEST(ReleasingBackward, BranchesThatGetNoGradientStayIntact) {
  auto x = leaf(1);
  auto dead = node(Matrix(1, 1, 0.0f), {x}, [](Variable*) { FAIL() << "a dead branch ran"; });
  auto root = node(Matrix(1, 1, 1.0f), {x, dead}, [](Variable* self) {
    self->parents[0]->accumulate(self->grad);
  });
  // Even the releasing mode frees only nodes whose step ran. dead got no gradient, so it keeps its
  // step and its link to x.
  backward(root, false);
  EXPECT_FALSE(dead->released);
  EXPECT_EQ(dead->parents.size(), 1u);
  EXPECT_TRUE(dead->backward_fn);
}

TEST(ReleasingBackward, MillionNodeChainReleasesWithoutRecursion) {
  const auto start = corvane::live_variables();
  auto x = leaf(1);
  VarPtr tip = x;
  for (int i = 0; i < 1'000'000; ++i) tip = scale(tip, 1.0f);
  backward(tip, false);
  EXPECT_EQ(grad_of(x), 1.0f);
  EXPECT_EQ(corvane::live_variables(), start + 2) << "only the leaf and the held root remain";
}

}  // namespace

// on_grad_ready runs once per pass, right after the last step feeding the node: x feeds u twice (a
// diamond through add) and v once; y feeds only v; z takes part in no step that runs.
TEST(Engine, GradReadyHookRunsAfterTheLastStepThatFeedsTheNode) {
  for (bool retain : {true, false}) {
    std::vector<std::string> log;
    auto x = leaf(3), y = leaf(2), z = leaf(7);
    auto u = add(x, x, &log, "u");
    auto v = add(scale(y, 1.0f, &log, "sy"), x, &log, "v");
    auto dead = scale(z, 2.0f, &log, "dead");  // not on the root's path: never reached
    auto root = add(scale(u, 2.0f, &log, "su"), v, &log, "root");
    for (auto& [p, name] : {std::pair{x, "x"}, {y, "y"}, {z, "z"}}) {
      const std::string n = name;
      // The hook captures a raw pointer because a VarPtr stored in the node's own hook would make
      // the node own itself and never be freed.
      p->on_grad_ready = [&log, p = p.get(), n] { log.push_back(n + "=" + std::to_string(int(p->grad(0, 0)))); };
    }
    backward(root, retain);
    // Gives the log size for an entry that is absent, which is what the z and dead checks at the
    // end compare with.
    const auto at = [&](const std::string& s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
    ASSERT_EQ(std::count(log.begin(), log.end(), "x=5"), 1);  // 2 * (1 + 1) from u, 1 from v
    ASSERT_EQ(std::count(log.begin(), log.end(), "y=1"), 1);
    // The hook must follow directly on the later of the two steps feeding x, whichever order u and
    // v ran in.
    EXPECT_EQ(at("x=5"), std::max(at("u"), at("v")) + 1);
    EXPECT_EQ(at("y=1"), at("sy") + 1);
    EXPECT_EQ(at("z=0"), static_cast<std::ptrdiff_t>(log.size()));  // never announced
    EXPECT_EQ(at("dead"), static_cast<std::ptrdiff_t>(log.size()));
  }
}
