/*
 * Checks the attention, attention-mask and rotary-position operations in values, gradients and
 * error messages. An AttentionCase pairs an operation with a visibility predicate; attention_ref
 * uses that predicate to compute the same result in double by brute force, and numeric differences
 * of a weighted sum of that reference are compared with the gradients left on the input leaves by
 * backward. Other tests compare two routes that must agree: batched against separate sequences, a
 * wide window against causal masking, and multi-head calls against sliced single-head calls.
 * Rotary tests follow the same pattern with rope_ref. Random inputs come from fixed seeds, so a
 * case sees the same data wherever its seeds repeat.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/attention.h"
#include "ops/structural.h"
#include "op_check.h"

using corvane::VarPtr;
using corvane::Variable;
namespace ops = corvane::ops;

namespace {

using namespace op_check;
using Rows = std::uint64_t;

// Compares all rows of part with the rows of whole that start at r0, so part may be one sequence
// cut from a batch. The comparison allows float rounding of a few units in the last place. The
// column check comes first because the loop indexes whole with part's column numbers; when it
// fails, only this helper returns and the calling test goes on.
void expect_same_rows(const Matrix& whole, std::uint64_t r0, const Matrix& part, const std::string& what) {
  ASSERT_EQ(whole.cols(), part.cols()) << what;
  for (std::uint64_t i = 0; i < part.rows(); ++i)
    for (std::uint64_t j = 0; j < part.cols(); ++j) EXPECT_FLOAT_EQ(whole(r0 + i, j), part(i, j)) << what;
}

// Which keys j a query i may see, stated directly as sets rather than as ranges.
using Visible = std::function<bool(std::uint64_t i, std::uint64_t j)>;

// Integer division by T gives the sequence number, so T must not be zero; callers replace a
// seq_len of 0 by the row count first. With T = 2, rows 2 and 3 both give 1 and see each other,
// while row 1 gives 0 and is hidden from them. The lambda captures by value because it outlives
// this call.
Visible fused_visible(std::uint64_t T, bool causal) {
  return [=](std::uint64_t i, std::uint64_t j) { return i / T == j / T && (!causal || j <= i); };
}

// Works on positions inside a sequence, so the global keys are the first n_global of each sequence
// and not of the whole batch. With T = 8, window 3 and one global, row 13 has position 5: it sees
// positions 3, 4 and 5 plus the global 0, which are rows 11, 12, 13 and 8.
Visible window_visible(std::uint64_t T, std::uint64_t window, std::uint64_t n_global) {
  return [=](std::uint64_t i, std::uint64_t j) {
    const std::uint64_t pi = i % T, pj = j % T;
    // The pj <= pi test must stay ahead of pi - pj: the values are unsigned, and short-circuiting
    // keeps the difference from wrapping. It also applies to global keys, so a global key that
    // lies later than the query stays hidden.
    return i / T == j / T && pj <= pi && (pj < n_global || pi - pj < window);
  };
}

// softmax(scale * q kᵀ over the visible keys) v in double. q, k: [R, dk]; v: [R, dv].
Doubles attention_ref(const Doubles& q, const Doubles& k, const Doubles& v, std::uint64_t R, std::uint64_t dk,
                      std::uint64_t dv, double scale, const Visible& visible) {
  // The scores in s are reused from query to query and not cleared. Entries of hidden keys are
  // therefore stale, which is why the loops below ask visible again before reading s[j].
  Doubles y(R * dv, 0.0), s(R);
  for (std::uint64_t i = 0; i < R; ++i) {
    // Subtracting the largest visible score m before exp keeps each exponent at or below 0, so
    // nothing overflows, and the largest key contributes exactly 1 to sum. The division is thus by
    // at least 1. A query with no visible key would divide nothing and leave its row of y at zero.
    double m = -1e300, sum = 0;
    for (std::uint64_t j = 0; j < R; ++j) {
      if (!visible(i, j)) continue;
      double dot = 0;
      for (std::uint64_t c = 0; c < dk; ++c) dot += q[i * dk + c] * k[j * dk + c];
      s[j] = scale * dot;
      m = std::max(m, s[j]);
    }
    for (std::uint64_t j = 0; j < R; ++j)
      if (visible(i, j)) sum += std::exp(s[j] - m);
    for (std::uint64_t j = 0; j < R; ++j)
      if (visible(i, j))
        for (std::uint64_t c = 0; c < dv; ++c) y[i * dv + c] += std::exp(s[j] - m) / sum * v[j * dv + c];
  }
  return y;
}

// One attention configuration: the operation under test and its reference visibility.
struct AttentionCase {
  // The name does more than label failures. With spaces turned into underscores it becomes the
  // googletest case name, so it must be unique and otherwise hold only letters and digits.
  // BatchedSequencesEqualSeparateCalls also reads the "swa" prefix and the "causal" suffix to
  // choose the matching single-sequence operation.
  std::string name;
  std::uint64_t rows, dk, dv;
  // Must equal the scale fixed inside op, since only the reference reads this field. It is a float
  // so that, widened to double, the reference uses the same rounded 0.7f as the operation.
  float scale;
  std::function<VarPtr(const VarPtr&, const VarPtr&, const VarPtr&)> op;
  Visible visible;
};

// The name leaves out dk and dv, so two cases that differ only in those would clash when used in
// the same parameterized suite.
AttentionCase fused_case(std::uint64_t rows, std::uint64_t seq_len, bool causal, std::uint64_t dk = 3,
                         std::uint64_t dv = 2) {
  // A seq_len of 0 stands for one sequence over all rows. Only the reference gets the resolved T;
  // the operation receives the raw 0, so its own handling of that value is tested too.
  const std::uint64_t T = seq_len == 0 ? rows : seq_len;
  return {"fused rows " + std::to_string(rows) + " T " + std::to_string(seq_len) + (causal ? " causal" : ""),
          rows,
          dk,
          dv,
          0.7f,
          [=](const VarPtr& q, const VarPtr& k, const VarPtr& v) {
            return ops::fused_attention(q, k, v, 0.7f, seq_len, causal);
          },
          fused_visible(T, causal)};
}

// Windows may overlap or exceed the globals. In a sequence of 6 with n_global 9, every earlier key
// counts as global and the mask becomes plain causal; with window 1 and no globals, a query sees
// only itself and its output is its own row of v.
AttentionCase window_case(std::uint64_t rows, std::uint64_t seq_len, std::uint64_t window, std::uint64_t n_global,
                          std::uint64_t dk = 3, std::uint64_t dv = 2) {
  const std::uint64_t T = seq_len == 0 ? rows : seq_len;
  return {"swa rows " + std::to_string(rows) + " T " + std::to_string(seq_len) + " window " + std::to_string(window) +
              " global " + std::to_string(n_global),
          rows,
          dk,
          dv,
          0.7f,
          [=](const VarPtr& q, const VarPtr& k, const VarPtr& v) {
            return ops::swa_attention(q, k, v, 0.7f, window, n_global, seq_len);
          },
          window_visible(T, window, n_global)};
}

Matrix identity(std::uint64_t n) {
  Matrix m(n, n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) m(i, i) = 1.0f;
  return m;
}

// With v = I the output is P itself: row i lists the probabilities of query i over all keys.
Matrix probabilities(const std::function<VarPtr(const VarPtr&, const VarPtr&, const VarPtr&)>& op, std::uint64_t rows) {
  // Queries and keys use different seeds, so the scores are not symmetric and swapping the two
  // would change the result. The leaves need no gradient because only the value is read.
  return op(leaf(random_matrix(rows, 4, 21), false), leaf(random_matrix(rows, 4, 22), false),
            leaf(identity(rows), false))->value;
}

// Rotary reference in double: pairs (u, u + 1) of each rotated head of the q and k sections turn by
// pos / base^(u / head_dim).
Doubles rope_ref(const Doubles& x, std::uint64_t C, const std::vector<std::int32_t>& pos, double base,
                 std::uint64_t head_dim, bool per_head) {
  // Starting from a copy leaves the v section, and any columns outside the rotated heads,
  // unchanged.
  Doubles y = x;
  // A row holds three sections of d columns: q, k and v. Without per_head only the first head_dim
  // columns of q and of k turn, so d need not be a multiple of head_dim in that mode.
  const std::uint64_t d = C / 3, heads = per_head ? d / head_dim : 1;
  for (std::uint64_t i = 0; i < pos.size(); ++i)
    for (std::uint64_t u = 0; u < head_dim; u += 2) {
      // The angle shrinks as u grows. With base 100 and head_dim 4, the pair at u = 0 turns by pos
      // and the pair at u = 2 by pos / 100^0.5, a tenth of it.
      const double angle = pos[i] / std::pow(base, double(u) / double(head_dim));
      for (std::uint64_t offset : {std::uint64_t{0}, d})
        for (std::uint64_t h = 0; h < heads; ++h) {
          const std::uint64_t c = i * C + offset + h * head_dim + u;
          // Both lines read from x, not y: y[c] has already been overwritten when y[c + 1] is
          // computed.
          y[c] = x[c] * std::cos(angle) - x[c + 1] * std::sin(angle);
          y[c + 1] = x[c] * std::sin(angle) + x[c + 1] * std::cos(angle);
        }
    }
  return y;
}

}  // namespace

TEST(Attention, VisibleKeysFollowTheMask) {
  struct Case {
    std::string name;
    std::uint64_t rows;
    std::function<VarPtr(const VarPtr&, const VarPtr&, const VarPtr&)> op;
    // Only the listed rows are checked. Key lists must be in ascending order because the test
    // collects the keys it finds by increasing column.
    std::map<Rows, std::vector<Rows>> sees;  // query row -> the keys it sees
  };
  const auto fused = [](std::uint64_t T, bool causal) {
    return [=](const VarPtr& q, const VarPtr& k, const VarPtr& v) { return ops::fused_attention(q, k, v, 1.0f, T, causal); };
  };
  const auto swa = [](std::uint64_t T, std::uint64_t w, std::uint64_t g) {
    return [=](const VarPtr& q, const VarPtr& k, const VarPtr& v) { return ops::swa_attention(q, k, v, 1.0f, w, g, T); };
  };
  // Row numbers count across the whole batch. In "window 2, three global", row 3 gets keys 0, 1
  // and 2 as globals and 2 and 3 from the window; key 2 qualifies twice but is listed once.
  const std::vector<Case> cases = {
      {"causal, two sequences of 2", 4, fused(2, true), {{0, {0}}, {1, {0, 1}}, {2, {2}}, {3, {2, 3}}}},
      {"full, two sequences of 2", 4, fused(2, false), {{0, {0, 1}}, {1, {0, 1}}, {2, {2, 3}}, {3, {2, 3}}}},
      {"full, one sequence", 3, fused(0, false), {{0, {0, 1, 2}}, {2, {0, 1, 2}}}},
      {"window 3, one global", 8, swa(8, 3, 1), {{0, {0}}, {2, {0, 1, 2}}, {5, {0, 3, 4, 5}}, {7, {0, 5, 6, 7}}}},
      {"window 3, no global", 8, swa(8, 3, 0), {{0, {0}}, {5, {3, 4, 5}}}},
      {"window 2, three global", 8, swa(8, 2, 3), {{1, {0, 1}}, {3, {0, 1, 2, 3}}, {7, {0, 1, 2, 6, 7}}}},
      {"window 3, one global, second sequence", 16, swa(8, 3, 1), {{8, {8}}, {10, {8, 9, 10}}, {13, {8, 11, 12, 13}}}},
  };
  for (const Case& c : cases) {
    const Matrix P = probabilities(c.op, c.rows);
    for (const auto& [row, keys] : c.sees) {
      std::vector<Rows> seen;
      float total = 0.0f;
      for (std::uint64_t j = 0; j < c.rows; ++j) {
        // Hidden keys must have a probability of exactly zero, not merely a tiny one, and visible
        // keys must not underflow to zero. The total then confirms that the softmax was normalized
        // over the visible keys alone.
        if (P(row, j) != 0.0f) seen.push_back(j);
        total += P(row, j);
      }
      EXPECT_EQ(seen, keys) << c.name << ", row " << row;
      EXPECT_NEAR(total, 1.0f, 1e-6f) << c.name << ", row " << row;
    }
  }
}

// Holds no state of its own; it exists so that googletest can hand each AttentionCase to the test
// body.
class AttentionAgainstReference : public ::testing::TestWithParam<AttentionCase> {};

TEST_P(AttentionAgainstReference, ValuesAndGradientsMatch) {
  const AttentionCase& c = GetParam();
  VarPtr q = leaf(random_matrix(c.rows, c.dk, 1, -1.5f, 1.5f));
  VarPtr k = leaf(random_matrix(c.rows, c.dk, 2, -1.5f, 1.5f));
  VarPtr v = leaf(random_matrix(c.rows, c.dv, 3));
  VarPtr y = c.op(q, k, v);
  ASSERT_EQ(y->parents.size(), 3u);
  ASSERT_EQ(y->value.rows(), c.rows);
  ASSERT_EQ(y->value.cols(), c.dv);
  // Taken in the order q, k, v, which both ref and the index passed to numeric_grad below depend
  // on.
  const std::vector<Doubles> in = {to_doubles(q->value), to_doubles(k->value), to_doubles(v->value)};
  const auto ref = [&](const std::vector<Doubles>& x) {
    return attention_ref(x[0], x[1], x[2], c.rows, c.dk, c.dv, c.scale, c.visible);
  };
  expect_close(y->value, ref(in), 1e-5, "y");

  // Backward needs a scalar, so the output is reduced with random weights. Unequal weights also
  // give the elements of y different incoming gradients, which a plain sum would not.
  const Matrix W = random_matrix(c.rows, c.dv, 4);
  corvane::backward(weighted_sum(y, W));
  const auto loss = [&](const std::vector<Doubles>& x) { return weighted(ref(x), W); };
  // One evaluation of the reference walks all pairs of rows, about 1.08 million for 1040 rows, so
  // cases above 32 rows ask for far fewer gradient samples.
  const std::size_t samples = c.rows > 32 ? 8 : 64;
  expect_close(q->grad, numeric_grad(loss, in, 0, samples), 1e-4, "dq");
  expect_close(k->grad, numeric_grad(loss, in, 1, samples), 1e-4, "dk");
  expect_close(v->grad, numeric_grad(loss, in, 2, samples), 1e-4, "dv");
}

// The large cases take the multi-threaded block loops; sequences longer than a k block (256 or 448
// keys) sum their banded products over several k blocks.
INSTANTIATE_TEST_SUITE_P(Attention, AttentionAgainstReference,
                         ::testing::Values(fused_case(6, 0, false), fused_case(6, 0, true), fused_case(6, 3, true),
                                           fused_case(6, 2, false), fused_case(5, 5, true, 2, 4),
                                           window_case(8, 4, 2, 1), window_case(10, 0, 3, 2), window_case(9, 3, 1, 0),
                                           window_case(12, 6, 2, 9), fused_case(256, 64, true, 16, 16),
                                           fused_case(192, 0, true, 8, 8), window_case(256, 128, 16, 4, 8, 8),
                                           fused_case(300, 150, false, 8, 8), fused_case(300, 150, true, 8, 8),
                                           window_case(300, 150, 70, 3, 8, 8), fused_case(600, 600, true, 8, 8),
                                           fused_case(1040, 520, true, 16, 8), window_case(600, 0, 100, 5, 8, 8)),
                         [](const ::testing::TestParamInfo<AttentionCase>& info) {
                           // Spaces are not allowed in googletest parameter names, so they become
                           // underscores, giving for instance fused_rows_6_T_3_causal.
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

TEST(Attention, BatchedSequencesEqualSeparateCalls) {
  const std::uint64_t B = 3, T = 4, dk = 3, dv = 2;
  // The single-sequence operation is rebuilt below from the case name, with window 2 and one
  // global written out again. A change to the settings here must be repeated there, or the two
  // sides compute different things.
  for (const AttentionCase& c : {fused_case(B * T, T, true), fused_case(B * T, T, false), window_case(B * T, T, 2, 1)}) {
    VarPtr q = leaf(random_matrix(B * T, dk, 5)), k = leaf(random_matrix(B * T, dk, 6)), v = leaf(random_matrix(B * T, dv, 7));
    const Matrix W = random_matrix(B * T, dv, 8);
    VarPtr y = c.op(q, k, v);
    corvane::backward(weighted_sum(y, W));
    // The same op on one sequence alone (seq_len T on T rows is a single block).
    const AttentionCase single = c.name.starts_with("swa") ? window_case(T, T, 2, 1) : fused_case(T, T, c.name.ends_with("causal"));
    for (std::uint64_t b = 0; b < B; ++b) {
      // Cuts sequence b out of row-major storage. With T = 4 and 3 columns, sequence 2 starts at
      // element 2 * 4 * 3 = 24.
      const auto rows_of = [&](const Matrix& m) { return Matrix(T, m.cols(), m.data() + b * T * m.cols()); };
      VarPtr qb = leaf(rows_of(q->value)), kb = leaf(rows_of(k->value)), vb = leaf(rows_of(v->value));
      VarPtr yb = single.op(qb, kb, vb);
      // The weights are cut in the same way as the inputs. Since sequences do not see each other,
      // the batch loss is the sum of the separate losses, and each block of the batch gradient
      // must equal the gradient of its own call.
      corvane::backward(weighted_sum(yb, rows_of(W)));
      expect_same_rows(y->value, b * T, yb->value, c.name + " y");
      expect_same_rows(q->grad, b * T, qb->grad, c.name + " dq");
      expect_same_rows(k->grad, b * T, kb->grad, c.name + " dk");
      expect_same_rows(v->grad, b * T, vb->grad, c.name + " dv");
    }
  }
}

TEST(Attention, WideWindowWithoutGlobalsIsCausalAttention) {
  const std::uint64_t rows = 12, T = 6;
  // Two positions in a sequence of 6 are at most 5 apart, so windows of 6 and 11 both hide nothing
  // beyond what the causal rule hides. The first value is the smallest window for which this
  // holds.
  for (std::uint64_t window : {T, T + 5}) {
    VarPtr q1 = leaf(random_matrix(rows, 3, 1)), k1 = leaf(random_matrix(rows, 3, 2)), v1 = leaf(random_matrix(rows, 2, 3));
    // Separate leaves with the same values keep the gradients of the two operations apart.
    VarPtr q2 = leaf(q1->value), k2 = leaf(k1->value), v2 = leaf(v1->value);
    const Matrix W = random_matrix(rows, 2, 4);
    VarPtr a = ops::fused_attention(q1, k1, v1, 0.5f, T, true);
    VarPtr b = ops::swa_attention(q2, k2, v2, 0.5f, window, 0, T);
    corvane::backward(weighted_sum(a, W));
    corvane::backward(weighted_sum(b, W));
    expect_same_rows(a->value, 0, b->value, "y");
    expect_same_rows(q1->grad, 0, q2->grad, "dq");
    expect_same_rows(k1->grad, 0, k2->grad, "dk");
    expect_same_rows(v1->grad, 0, v2->grad, "dv");
  }
}

TEST(Attention, ParentsWithoutGradientAreSkipped) {
  for (const AttentionCase& c : {fused_case(6, 3, true), window_case(6, 3, 2, 1)}) {
    VarPtr q = leaf(random_matrix(6, 3, 1)), k = leaf(random_matrix(6, 3, 2)), v = leaf(random_matrix(6, 2, 3));
    const Matrix W = random_matrix(6, 2, 4);
    // This call, with all three parents needing gradients, supplies the expected values for the
    // subsets below.
    corvane::backward(weighted_sum(c.op(q, k, v), W));
    // Each subset of parents gets exactly the gradients of the all-parents call; the rest stay empty.
    for (int mask = 1; mask < 8; ++mask) {
      // Bits 0, 1 and 2 of mask select q, k and v; mask 5, for example, asks for gradients of q
      // and v only. Mask 0 is left out because then nothing would need a gradient.
      VarPtr qs = leaf(q->value, mask & 1), ks = leaf(k->value, mask & 2), vs = leaf(v->value, mask & 4);
      corvane::backward(weighted_sum(c.op(qs, ks, vs), W));
      const std::pair<VarPtr, VarPtr> pairs[] = {{qs, q}, {ks, k}, {vs, v}};
      for (const auto& [sub, all] : pairs) {
        if (sub->requires_grad) {
          expect_same_rows(all->grad, 0, sub->grad, c.name);
        } else {
          // A parent without a gradient must not even get a zero-filled matrix: its grad keeps
          // zero rows.
          EXPECT_EQ(sub->grad.rows(), 0u) << c.name << " mask " << mask;
        }
      }
    }
  }
}

TEST(Attention, RecordsNothingWhenNoInputNeedsGradient) {
  VarPtr q = leaf(random_matrix(4, 2, 1), false);
  VarPtr y = ops::fused_attention(q, q, q, 1.0f, 2, true);
  EXPECT_FALSE(y->requires_grad);
  EXPECT_TRUE(y->parents.empty());
  // The guard acts until the end of the test. It is created only after the first checks, so those
  // depend on the leaf's flag alone, while the second half uses a leaf made without that flag.
  corvane::NoGrad off;
  VarPtr r = leaf(random_matrix(4, 2, 1));
  VarPtr z = ops::swa_attention(r, r, r, 1.0f, 2, 1, 0);
  EXPECT_FALSE(z->requires_grad);
  EXPECT_TRUE(z->parents.empty());
}

TEST(Attention, RejectsBadShapesAndSettingsWithExactMessages) {
  const auto m = [](std::uint64_t r, std::uint64_t c) { return leaf(random_matrix(r, c, 1)); };
  VarPtr q5 = m(5, 3), k5 = m(5, 3), v5 = m(5, 7);
  // Each of these breaks one rule against q4: k4 has 4 columns instead of 3, and v3 has 3 rows
  // instead of 4. k4b is the matching key, so the case with v3 fails on v alone.
  VarPtr q4 = m(4, 3), k4 = m(4, 4), v4 = m(4, 2), v3 = m(3, 2), k4b = m(4, 3);
  // Several cases break two rules at once and so fix the order of the checks. Four rows with
  // seq_len 3 and a mismatched k must report the shape, and five rows with seq_len 2 and window 0
  // must report the window. Reordering the checks in the operations would change these messages.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { ops::fused_attention(q5, k5, v5, 1.0f, 2, true); }, "fused_attention: rows not a multiple of seq_len"},
      {[&] { ops::fused_attention(q5, k5, v5, 1.0f, 6, false); }, "fused_attention: rows not a multiple of seq_len"},
      {[&] { ops::fused_attention(q4, k4, v4, 1.0f, 0, true); }, "fused_attention: shape mismatch"},
      {[&] { ops::fused_attention(q4, k4b, v3, 1.0f, 0, true); }, "fused_attention: shape mismatch"},
      {[&] { ops::fused_attention(q4, k4, v4, 1.0f, 3, true); }, "fused_attention: shape mismatch"},
      {[&] { ops::swa_attention(q4, k4, v4, 1.0f, 0, 0, 3); }, "swa_attention: shape mismatch"},
      {[&] { ops::swa_attention(q5, k5, v5, 1.0f, 0, 1, 2); }, "swa_attention: window must be >= 1"},
      {[&] { ops::swa_attention(q5, k5, v5, 1.0f, 2, 1, 2); }, "swa_attention: rows not a multiple of seq_len"},
      {[&] { ops::attention_mask(5, 2, true); }, "attention_mask: rows not a multiple of seq_len"},
      {[&] { ops::attention_mask(0, 0, true); }, "Matrix dimensions cannot be zero"},
  };
  for (const auto& [fn, message] : cases) EXPECT_EQ(runtime_error_of(fn), message);
  // v may have any column count.
  EXPECT_EQ(ops::fused_attention(q5, k5, v5, 1.0f, 5, true)->value.cols(), 7u);
}

TEST(Attention, EmptyInputsFailCleanly) {
  // Three empty matrices agree in shape, and zero rows are a multiple of 4, so neither the shape
  // nor the seq_len message applies. The expected error is the one about matrix dimensions, also
  // for seq_len 0, where the sequence length would come from the row count.
  VarPtr e = leaf(Matrix(), true);
  EXPECT_EQ(runtime_error_of([&] { ops::fused_attention(e, e, e, 1.0f, 0, true); }), "Matrix dimensions cannot be zero");
  EXPECT_EQ(runtime_error_of([&] { ops::swa_attention(e, e, e, 1.0f, 1, 0, 4); }), "Matrix dimensions cannot be zero");
}

TEST(AttentionMask, MarksOtherSequencesAndLaterKeys) {
  // Allowed pairs hold 0 and blocked pairs hold this value, compared exactly.
  const float X = -1e9f;
  const Matrix causal = ops::attention_mask(4, 2, true);
  const Matrix full = ops::attention_mask(4, 2, false);
  const float want_causal[4][4] = {{0, X, X, X}, {0, 0, X, X}, {X, X, 0, X}, {X, X, 0, 0}};
  const float want_full[4][4] = {{0, 0, X, X}, {0, 0, X, X}, {X, X, 0, 0}, {X, X, 0, 0}};
  for (std::uint64_t i = 0; i < 4; ++i)
    for (std::uint64_t j = 0; j < 4; ++j) {
      EXPECT_EQ(causal(i, j), want_causal[i][j]) << i << "," << j;
      EXPECT_EQ(full(i, j), want_full[i][j]) << i << "," << j;
    }
  // With seq_len 0 the three rows form one sequence, and without the causal rule nothing is
  // blocked, so all nine entries are zero.
  const Matrix one = ops::attention_mask(3, 0, false);
  for (std::uint64_t k = 0; k < one.size(); ++k) EXPECT_EQ(one.data()[k], 0.0f);
}

TEST(Rope, RotatesQueryAndKeyPairsByPositionAndLeavesValues) {
  // Twelve columns give d = 4: q is columns 0 to 3, k is 4 to 7 and v is 8 to 11. With head_dim 2,
  // each of the q and k sections holds two heads of one pair.
  Matrix xm = random_matrix(2, 12, 1);
  VarPtr x = leaf(xm);
  // Row 0 has position 0, where the cosine is 1 and the sine 0, so it must come back exactly; row
  // 1 turns by 3 radians.
  VarPtr y = ops::apply_rope(x, {0, 3}, 10000.0f, 2, true);
  // head_dim 2: every pair turns by pos * base^0 = pos.
  for (std::uint64_t j = 0; j < 12; ++j) EXPECT_EQ(y->value(0, j), xm(0, j));
  const float c = std::cos(3.0f), s = std::sin(3.0f);
  for (std::uint64_t j = 0; j < 8; j += 2) {
    EXPECT_NEAR(y->value(1, j), xm(1, j) * c - xm(1, j + 1) * s, 1e-6f);
    EXPECT_NEAR(y->value(1, j + 1), xm(1, j) * s + xm(1, j + 1) * c, 1e-6f);
  }
  for (std::uint64_t j = 8; j < 12; ++j) EXPECT_EQ(y->value(1, j), xm(1, j));
}

TEST(Rope, SingleHeadRotatesOnlyTheFirstHeadOfEachSection) {
  Matrix xm = random_matrix(1, 18, 1);  // d = 6, head_dim 4: columns 0-3 and 6-9 rotate
  VarPtr y = ops::apply_rope(leaf(xm), {5}, 100.0f, 4, false);
  for (std::uint64_t j = 0; j < 18; ++j) {
    // Columns 4, 5, 10 and 11 belong to q and k but lie past the first head, and 12 to 17 are
    // values, so all of them must be untouched. The rotated pairs turn by 5 and by 5 / 100^0.5 =
    // 0.5 radians, so a change is visible in both.
    const bool rotated = j < 4 || (j >= 6 && j < 10);
    if (rotated) {
      EXPECT_NE(y->value(0, j), xm(0, j)) << j;
    } else {
      EXPECT_EQ(y->value(0, j), xm(0, j)) << j;
    }
  }
}

TEST(Rope, ValuesAndGradientsMatchDoubleReference) {
  struct Case {
    std::uint64_t rows, cols, head_dim;
    bool per_head;
  };
  for (const Case c : {Case{3, 24, 4, true}, Case{3, 24, 4, false}, Case{2, 18, 6, true}, Case{300, 384, 32, true}}) {
    std::vector<std::int32_t> pos(c.rows);
    // Positions run -5, 2, 9 and so on, which covers a negative position and steps other than 1.
    // Row 299 reaches 2088.
    for (std::uint64_t i = 0; i < c.rows; ++i) pos[i] = std::int32_t(i * 7) - 5;
    VarPtr x = leaf(random_matrix(c.rows, c.cols, 2));
    VarPtr y = ops::apply_rope(x, pos, 100.0f, c.head_dim, c.per_head);
    const std::vector<Doubles> in = {to_doubles(x->value)};
    const auto ref = [&](const std::vector<Doubles>& v) { return rope_ref(v[0], c.cols, pos, 100.0, c.head_dim, c.per_head); };
    // Angles reach ~2000 rad on the large case, where the float angle itself is off by ~1e-4.
    const double tol = c.rows > 10 ? 1e-3 : 2e-5;
    expect_close(y->value, ref(in), tol, "y");
    const Matrix W = random_matrix(c.rows, c.cols, 3);
    corvane::backward(weighted_sum(y, W));
    expect_close(x->grad, numeric_grad([&](const std::vector<Doubles>& v) { return weighted(ref(v), W); }, in, 0),
                 tol, "dx");
  }
}

TEST(Rope, RejectsBadLayoutsWithExactMessages) {
  VarPtr x12 = leaf(random_matrix(2, 12, 1)), x10 = leaf(random_matrix(2, 10, 1)), x18 = leaf(random_matrix(2, 18, 1));
  // With d = 4, head_dim 3 is odd, 0 is empty and 6 is too wide. With d = 6, head_dim 4 passes
  // that test but does not divide d, which matters only when every head rotates. The last case
  // also has three positions for two rows, so it fixes that the divisibility check reports first.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { ops::apply_rope(x10, {0, 1}, 1e4f, 2, true); }, "apply_rope: cols must be divisible by 3"},
      {[&] { ops::apply_rope(x12, {0, 1}, 1e4f, 3, true); }, "apply_rope: head_dim must be even and <= d"},
      {[&] { ops::apply_rope(x12, {0, 1}, 1e4f, 0, true); }, "apply_rope: head_dim must be even and <= d"},
      {[&] { ops::apply_rope(x12, {0, 1}, 1e4f, 6, false); }, "apply_rope: head_dim must be even and <= d"},
      {[&] { ops::apply_rope(x18, {0, 1}, 1e4f, 4, true); }, "apply_rope: d must be a multiple of head_dim"},
      {[&] { ops::apply_rope(x12, {0}, 1e4f, 2, true); }, "apply_rope: one position per row"},
      {[&] { ops::apply_rope(x18, {0, 1, 2}, 1e4f, 4, true); }, "apply_rope: d must be a multiple of head_dim"},
  };
  for (const auto& [fn, message] : cases) EXPECT_EQ(runtime_error_of(fn), message);
  // The layout rejected above is accepted once only the first head rotates.
  EXPECT_EQ(ops::apply_rope(x18, {0, 1}, 1e4f, 4, false)->value.cols(), 18u);
}

// The heads operations against slicing, the single-head operation and concatenation as separate
// nodes, over two backward passes: values and gradients bit for bit, for full, causal and windowed
// masks, one sequence and several, and enough work for several threads.
TEST(AttentionHeads, EqualSlicesThroughTheSingleHeadOperation) {
  struct Case {
    std::string name;
    std::uint64_t rows, heads, hd, seq_len;
    std::function<VarPtr(const VarPtr&, std::uint64_t)> heads_op;
    std::function<VarPtr(const VarPtr&, const VarPtr&, const VarPtr&)> head_op;
  };
  // Returns the multi-head and the single-head form together, built from the same scale, sequence
  // length and mask, so the two sides of a comparison cannot drift apart.
  const auto fused = [](float scale, std::uint64_t T, bool causal) {
    return std::make_pair(
        [=](const VarPtr& x, std::uint64_t h) { return ops::fused_attention_heads(x, h, scale, T, causal); },
        [=](const VarPtr& q, const VarPtr& k, const VarPtr& v) { return ops::fused_attention(q, k, v, scale, T, causal); });
  };
  const auto window = [](float scale, std::uint64_t w, std::uint64_t g, std::uint64_t T) {
    return std::make_pair(
        [=](const VarPtr& x, std::uint64_t h) { return ops::swa_attention_heads(x, h, scale, w, g, T); },
        [=](const VarPtr& q, const VarPtr& k, const VarPtr& v) { return ops::swa_attention(q, k, v, scale, w, g, T); });
  };
  const auto [full_heads, full_head] = fused(0.6f, 0, false);
  const auto [causal_heads, causal_head] = fused(0.6f, 4, true);
  const auto [window_heads, window_head] = window(0.4f, 20, 2, 150);
  const auto [long_heads, long_head] = fused(0.3f, 256, true);
  const std::vector<Case> cases = {
      {"full, one sequence", 9, 2, 3, 0, full_heads, full_head},
      {"causal, three sequences", 12, 3, 2, 4, causal_heads, causal_head},
      {"window, large", 300, 4, 8, 150, window_heads, window_head},
      {"causal, large", 512, 2, 16, 256, long_heads, long_head},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t d = c.heads * c.hd;
    // X holds q, k and v side by side, d columns each, and each section is split into heads of hd
    // columns.
    const Matrix X = random_matrix(c.rows, 3 * d, 7, -1.5f, 1.5f), W = random_matrix(c.rows, d, 8);
    VarPtr a = leaf(X), b = leaf(X);
    const VarPtr ya = c.heads_op(a, c.heads);
    std::vector<VarPtr> outs;
    // Head h takes its own hd columns from each section. With two heads of 3 columns, d is 6 and
    // head 1 uses columns 3 to 5 for q, 9 to 11 for k and 15 to 17 for v. The outputs are
    // collected in head order because concat_cols must reproduce the column layout of the
    // multi-head result.
    for (std::uint64_t h = 0; h < c.heads; ++h)
      outs.push_back(c.head_op(ops::slice_cols(b, h * c.hd, (h + 1) * c.hd),
                               ops::slice_cols(b, d + h * c.hd, d + (h + 1) * c.hd),
                               ops::slice_cols(b, 2 * d + h * c.hd, 2 * d + (h + 1) * c.hd)));
    const VarPtr yb = ops::concat_cols(outs);
    EXPECT_TRUE(bit_equal(ya->value, yb->value));
    const VarPtr la = weighted_sum(ya, W), lb = weighted_sum(yb, W);
    // Gradients are not cleared between passes, so the second comparison checks that both graphs
    // treat a gradient that is already present in the same way.
    for (int pass = 1; pass <= 2; ++pass) {
      corvane::backward(la);
      corvane::backward(lb);
      EXPECT_TRUE(bit_equal(a->grad, b->grad)) << "pass " << pass;
    }
  }
}

TEST(AttentionHeads, RejectBadSettingsWithExactMessages) {
  // Twelve columns fit two heads of width 2, since 3 * 2 * 2 = 12, so the first three calls fail
  // only on their sequence or window settings. The multi-head forms are expected to report these
  // under the single-head names.
  const VarPtr x = leaf(random_matrix(8, 12, 1));
  expect_error<std::runtime_error>([&] { ops::fused_attention_heads(x, 2, 1.0f, 3, true); },
                                   "fused_attention: rows not a multiple of seq_len");
  expect_error<std::runtime_error>([&] { ops::swa_attention_heads(x, 2, 1.0f, 0, 0, 4); },
                                   "swa_attention: window must be >= 1");
  expect_error<std::runtime_error>([&] { ops::swa_attention_heads(x, 2, 1.0f, 2, 0, 3); },
                                   "swa_attention: rows not a multiple of seq_len");
  // Zero heads leave no head width, and 3 * 3 = 9 and 3 * 5 = 15 do not divide 12. A seq_len of 4
  // fits the eight rows, so the head count is the only fault.
  for (std::uint64_t heads : {0, 3, 5})
    expect_error<std::runtime_error>([&] { ops::fused_attention_heads(x, heads, 1.0f, 4, true); },
                                     "attention heads: cols must be 3 * n_heads * head_dim");
}
