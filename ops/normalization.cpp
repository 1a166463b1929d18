/*
 * Computes layer norm, RMS norm, embedding lookup and softmax cross-entropy as graph operations
 * with hand-written gradients. Each operation checks its shapes or indices, offers the forward
 * work to the device with a host loop as the alternative, then hands the result to record() with a
 * closure that runs in the backward pass. The closure reads inputs through out->parents, in the
 * order given to record(), and shares a small forward result with it: per-row statistics for the
 * norms, the probabilities for cross-entropy. Input values must therefore stay unchanged between
 * forward and backward. The raw-pointer layernorm_* functions hold the host arithmetic of layer
 * norm.
 */
#include "ops/normalization.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/activations.h"
#include "core/parallel.h"
#include "device/devops.h"
#include "ops/graph.h"
#include "ops/rowwise.h"
#include "ops/shared_steps.h"

namespace corvane::ops {
namespace {

// Added to the mean square under the root in both forward paths of rmsnorm. The backward needs no
// epsilon of its own, since the stored reciprocal already contains it.
constexpr float kRmsEps = 1e-5f;

// One row's x̂ = (x - mean) * rstd: the forward writes it and the backward recomputes it with this
// same code, so both see the same bits.
inline void normalized_row(const float* xr, float mean, float rs, float* hr, std::int64_t C) {
#pragma omp simd
  for (std::int64_t j = 0; j < C; ++j) hr[j] = (xr[j] - mean) * rs;
}

}  // namespace

// x, y: [R, C]; gamma, beta: C; mean, rstd: R. Two passes per row: mean, then biased variance.
// x̂ goes through y (one output per loop vectorises better than both in one); only the row
// statistics are kept for the backward.
void layernorm_forward_rows(const float* x, const float* gamma, const float* beta, float eps, float* y, float* mean,
                            float* rstd, std::int64_t R, std::int64_t C) {
  const float n = static_cast<float>(C);
  for_each_row(R, C, [=](std::int64_t r) {
    const float* xr = x + r * C;
    float* yr = y + r * C;
    // Row sums in eight lanes: only their rounding depends on the order.
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (std::int64_t j = 0; j < C; ++j) sum += xr[j];
    // Worked row with gamma = 1, beta = 0 and eps ignored: x = [1, 3] gives mu = 2, sq = 2,
    // variance 2 / 2 = 1, rs = 1 and so y = [-1, 1].
    const float mu = sum / n;
    float sq = 0.0f;
#pragma omp simd reduction(+ : sq)
    for (std::int64_t j = 0; j < C; ++j) {
      const float d = xr[j] - mu;
      sq += d * d;
    }
    // A positive eps keeps a constant row finite: its variance is 0, rs becomes 1 / sqrt(eps), x̂
    // is 0 throughout and y equals beta.
    const float rs = 1.0f / std::sqrt(sq / n + eps);
    mean[r] = mu;
    rstd[r] = rs;
    // yr holds x̂ only until the next loop, which scales and shifts it in place, so the order of
    // the two steps matters.
    normalized_row(xr, mu, rs, yr, C);
#pragma omp simd
    for (std::int64_t j = 0; j < C; ++j) yr[j] = yr[j] * gamma[j] + beta[j];
  });
}

// G, x, dx: [R, C]; g(j) = G(r, j) * gamma(j); x̂ is rebuilt row by row in a per-thread scratch row.
// With `add`, dx already holds a gradient and each row's result is added to it: the same float
// operations as computing the row apart and then accumulating it.
void layernorm_backward_rows(const float* G, const float* x, const float* mean, const float* rstd,
                             const float* gamma, float* dx, std::int64_t R, std::int64_t C, bool add) {
  const float n = static_cast<float>(C);
  for_each_row(R, C, [=](std::int64_t r) {
    // The scratch row survives between calls on the same thread, so resize allocates only when a
    // wider row than before arrives. Its old contents don't matter because normalized_row
    // overwrites all C values.
    thread_local std::vector<float> scratch;
    scratch.resize(static_cast<std::size_t>(C));
    float* hr = scratch.data();
    normalized_row(x + r * C, mean[r], rstd[r], hr, C);
    const float* gr = G + r * C;
    float* dr = dx + r * C;
    float s1 = 0.0f, s2 = 0.0f;
#pragma omp simd reduction(+ : s1, s2)
    for (std::int64_t j = 0; j < C; ++j) {
      const float g = gr[j] * gamma[j];
      s1 += g;
      s2 += g * hr[j];
    }
    // m1 is the mean of g and m2 the mean of g * x̂. Subtracting m1 and m2 * x̂ accounts for x
    // also moving the row's mean and deviation. For x̂ = [-1, 1], gamma = 1 and G = [1, 0]: m1 =
    // 0.5, m2 = -0.5, and both entries come out 0, as they should, because shifting or stretching
    // a two-value row leaves its x̂ unchanged apart from eps.
    const float m1 = s1 / n, m2 = s2 / n;
    if (add)
      for (std::int64_t j = 0; j < C; ++j) dr[j] += ((gr[j] * gamma[j] - m1) - m2 * hr[j]) * rstd[r];
    else
      for (std::int64_t j = 0; j < C; ++j) dr[j] = ((gr[j] * gamma[j] - m1) - m2 * hr[j]) * rstd[r];
  });
}

// dgamma(j) += sum over rows of G(r, j) * x̂(r, j) and dbeta(j) += sum of G(r, j), rows in order;
// x̂(r, j) is recomputed in place with the forward's formula.
void layernorm_param_sums(const float* g, const float* x, const float* mean, const float* rstd, float* dg, float* db,
                          std::int64_t rows, std::int64_t cols) {
  // Two loops per row: one accumulator array each vectorises better than both in one loop.
  for_each_column_block(rows, cols, [=](std::int64_t c0, std::int64_t c1) {
    // Every row adds into the same dg and db, so the work is divided by columns instead: a block
    // touches just [c0, c1) of the sums while walking all the rows.
    for (std::int64_t r = 0; r < rows; ++r) {
      const float* gr = g + r * cols;
      const float* xr = x + r * cols;
      const float mu = mean[r], rs = rstd[r];
#pragma omp simd
      for (std::int64_t j = c0; j < c1; ++j) dg[j] += gr[j] * ((xr[j] - mu) * rs);
#pragma omp simd
      for (std::int64_t j = c0; j < c1; ++j) db[j] += gr[j];
    }
  });
}

// Does the work of layernorm_param_sums and layernorm_backward_rows in one walk, so x̂ is built
// once per row for both. A null dg skips the parameter sums and a null dx skips the input
// gradient; when dg is given, db must be too. dg and db are added to, while dx is added to or
// overwritten according to `add`. The parameter sums are grouped by block, so their rounding can
// differ from a plain row-by-row sum.
void layernorm_backward_one_pass(const float* G, const float* x, const float* mean, const float* rstd,
                                 const float* gamma, float* dx, bool add, float* dg, float* db, std::int64_t R,
                                 std::int64_t C) {
  constexpr std::int64_t kBlockRows = 64;
  // Rounds up so that a short last block is counted: R = 130 gives 193 / 64 = 3 blocks, the last
  // holding rows 128 and 129.
  const std::int64_t blocks = (R + kBlockRows - 1) / kBlockRows;
  const float n = static_cast<float>(C);
  // Each block's parameter sums: dgamma's C values, then dbeta's.
  std::vector<float> partial(dg != nullptr ? static_cast<std::size_t>(blocks * 2 * C) : 0, 0.0f);
  // The lambda captures by value, so it takes this raw pointer; capturing the vector itself would
  // give it a separate copy and the sums would never reach `partial`.
  float* parts = partial.data();
  // Blocks can run at the same time because each writes its own slice of `partial` and its own
  // rows of dx.
  corvane::detail::parallel_for(blocks, R * C >= corvane::detail::kParallelWork, [=](std::int64_t b) {
    thread_local std::vector<float> scratch;
    scratch.resize(static_cast<std::size_t>(C));
    float* hr = scratch.data();
    float* pg = dg != nullptr ? parts + b * 2 * C : nullptr;
    float* pb = pg != nullptr ? pg + C : nullptr;
    for (std::int64_t r = b * kBlockRows; r < std::min(R, (b + 1) * kBlockRows); ++r) {
      normalized_row(x + r * C, mean[r], rstd[r], hr, C);
      const float* gr = G + r * C;
      if (pg != nullptr) {
#pragma omp simd
        for (std::int64_t j = 0; j < C; ++j) {
          pg[j] += gr[j] * hr[j];
          pb[j] += gr[j];
        }
      }
      if (dx == nullptr) continue;
      float s1 = 0.0f, s2 = 0.0f;
#pragma omp simd reduction(+ : s1, s2)
      for (std::int64_t j = 0; j < C; ++j) {
        const float g = gr[j] * gamma[j];
        s1 += g;
        s2 += g * hr[j];
      }
      const float m1 = s1 / n, m2 = s2 / n, rs = rstd[r];
      float* dr = dx + r * C;
      if (add) {
#pragma omp simd
        for (std::int64_t j = 0; j < C; ++j) dr[j] += ((gr[j] * gamma[j] - m1) - m2 * hr[j]) * rs;
      } else {
#pragma omp simd
        for (std::int64_t j = 0; j < C; ++j) dr[j] = ((gr[j] * gamma[j] - m1) - m2 * hr[j]) * rs;
      }
    }
  });
  if (dg == nullptr) return;
  // Merging happens after the parallel part and in block order, so the rounding of dg and db does
  // not depend on which thread finished first.
  for (std::int64_t b = 0; b < blocks; ++b) {
    const float* pg = parts + b * 2 * C;
    const float* pb = pg + C;
#pragma omp simd
    for (std::int64_t j = 0; j < C; ++j) {
      dg[j] += pg[j];
      db[j] += pb[j];
    }
  }
}

// Normalises each row of x, then scales by gamma and shifts by beta. The closure keeps mean and
// rstd alive through shared pointers and rebuilds x̂ from the parent's value, which trades a
// little recomputation for not storing an [R, C] matrix.
VarPtr layernorm(const VarPtr& x, const VarPtr& gamma, const VarPtr& beta, float eps) {
  const std::uint64_t R = x->value.rows(), C = x->value.cols();
  const auto is_param_row = [C](const Matrix& m) { return m.rows() == 1 && m.cols() == C; };
  if (!is_param_row(gamma->value) || !is_param_row(beta->value))
    throw std::runtime_error("layernorm: gamma/beta must be [1, cols(x)]");

  // Only the row statistics are kept: the backward reads x from the parent and rebuilds x̂.
  auto mean = std::make_shared<std::vector<float>>(R, 0.0f);
  auto rstd = std::make_shared<std::vector<float>>(R, 0.0f);
  // Can start uninitialized because the forward writes every element; the host path does so
  // through layernorm_forward_rows.
  Matrix y = Matrix::uninitialized(R, C);
  device::offer(
      [&] { return device::devops::layernorm_fwd(x->value, gamma->value, beta->value, eps, y, *mean, *rstd); },
      [&] {
        const float* xs = device::host_data(x->value);
        const float* gs = device::host_data(gamma->value);
        const float* bs = device::host_data(beta->value);
        layernorm_forward_rows(xs, gs, bs, eps, y.data(), mean->data(), rstd->data(), irows(y), icols(y));
      });

  return record(std::move(y), {x, gamma, beta}, [mean, rstd](Variable* out) {
    const VarPtr& px = out->parents[0];
    const VarPtr& pgamma = out->parents[1];
    const VarPtr& pbeta = out->parents[2];
    const Matrix& G = out->grad;
    const std::int64_t rows = irows(G), cols = icols(G);
    // One flag covers both parameters: if either needs a gradient both sums are computed, and the
    // accumulate calls below drop the one not wanted.
    const bool need_params = pgamma->requires_grad || pbeta->requires_grad;
    // dx is written whole, by the device or by the row pass below.
    Matrix dgamma(1, G.cols(), 0.0f), dbeta(1, G.cols(), 0.0f), dx = Matrix::uninitialized(G.rows(), G.cols());
    // The two branches do different amounts of work: the device call is also given dx, while the
    // host branch fills just the parameter sums. The result tells the code below whether x's
    // gradient still has to be computed.
    const bool on_device = device::offer(
        [&] {
          return device::devops::layernorm_bwd(G, px->value, *mean, *rstd, pgamma->value, need_params, &dgamma,
                                               &dbeta, px->requires_grad, &dx);
        },
        [&] {
          const float* g = device::host_data(G);
          const float* xs = device::host_data(px->value);
          if (need_params)
            layernorm_param_sums(g, xs, mean->data(), rstd->data(), dgamma.data(), dbeta.data(), rows, cols);
        });
    if (pgamma->requires_grad) pgamma->accumulate(std::move(dgamma));
    if (pbeta->requires_grad) pbeta->accumulate(std::move(dbeta));
    if (!px->requires_grad) return;
    if (!on_device) {
      // x's rows come after the parameters' gradients, so that they can go straight into an existing
      // gradient of x (a residual stream) in the order of the accumulations they replace.
      const float* gamma = device::host_data(pgamma->value);
      const float* xs = device::host_data(px->value);
      // With an existing host gradient the rows are added straight into it and the closure
      // returns, leaving dx unused. Otherwise `into` is null, dx is filled completely and
      // accumulated at the end.
      Matrix* into = existing_host_grad(*px, G.rows(), G.cols());
      layernorm_backward_rows(G.data(), xs, mean->data(), rstd->data(), gamma, into ? into->data() : dx.data(), rows,
                              cols, into != nullptr);
      if (into) return;
    }
    px->accumulate(std::move(dx));
  });
}

// Divides each row by its root mean square and scales by w; unlike layernorm it subtracts no mean
// and adds no bias. The one statistic kept per row is the reciprocal root, which the backward
// reuses with x read from the parent.
VarPtr rmsnorm(const VarPtr& x, const VarPtr& w) {
  if (w->value.rows() != 1 || w->value.cols() != x->value.cols())
    throw std::runtime_error("rmsnorm: w must be [1, cols(x)]");

  auto rrms = std::make_shared<std::vector<float>>(x->value.rows(), 0.0f);
  Matrix y(x->value.rows(), x->value.cols(), 0.0f);
  device::offer(
      [&] { return device::devops::rmsnorm_fwd(x->value, w->value, kRmsEps, y, *rrms); },
      [&] {
        const float* xs = device::host_data(x->value);
        const float* ws = device::host_data(w->value);
        const std::int64_t C = icols(y);
        const float n = static_cast<float>(C);
        float* ys = y.data();
        float* rr = rrms->data();
        for_each_row(irows(y), C, [=](std::int64_t r) {
          const float* xr = xs + r * C;
          float* yr = ys + r * C;
          float ss = 0.0f;
          for (std::int64_t j = 0; j < C; ++j) ss += xr[j] * xr[j];
          // For x = [3, 4], ss = 25, the mean square is 12.5 and q is about 0.283, giving about
          // [0.849, 1.131] before w. An all-zero row gets a large but finite q and an output of 0.
          const float q = 1.0f / std::sqrt(ss / n + kRmsEps);
          rr[r] = q;
          for (std::int64_t j = 0; j < C; ++j) yr[j] = (q * xr[j]) * ws[j];
        });
      });

  return record(std::move(y), {x, w}, [rrms](Variable* out) {
    const VarPtr& px = out->parents[0];
    const VarPtr& pw = out->parents[1];
    const Matrix& G = out->grad;
    const std::int64_t rows = irows(G), cols = icols(G);
    Matrix dw(1, G.cols(), 0.0f), dx(G.rows(), G.cols(), 0.0f);
    device::offer(
        [&] {
          return device::devops::rmsnorm_bwd(G, px->value, *rrms, pw->value, pw->requires_grad, &dw,
                                             px->requires_grad, &dx);
        },
        [&] {
          const float* g = device::host_data(G);
          const float* rr = rrms->data();
          if (pw->requires_grad) {
            const float* xs = device::host_data(px->value);
            float* d = dw.data();
            // As in layernorm_param_sums, the split is by columns because all rows add into the
            // single row dw.
            for_each_column_block(rows, cols, [=](std::int64_t c0, std::int64_t c1) {
              for (std::int64_t r = 0; r < rows; ++r)
#pragma omp simd
                for (std::int64_t j = c0; j < c1; ++j) d[j] += (g[r * cols + j] * xs[r * cols + j]) * rr[r];
            });
          }
          if (px->requires_grad) {
            const float* xs = device::host_data(px->value);
            const float* ws = device::host_data(pw->value);
            float* d = dx.data();
            const float inv_n = 1.0f / static_cast<float>(cols);
            for_each_row(rows, cols, [=](std::int64_t r) {
              const float* gr = g + r * cols;
              const float* xr = xs + r * cols;
              float* dr = d + r * cols;
              const float q = rr[r];
              float dot = 0.0f;
              for (std::int64_t j = 0; j < cols; ++j) dot += (gr[j] * ws[j]) * xr[j];
              // The second term comes from x(j) also changing q, whose derivative is -q^3 * x(j) /
              // n; one factor q is taken outside. With x = [3, 4], w = 1 and G = [1, 0]: dot = 3
              // and q * q = 0.08, so the bracket is 1 - 0.36 = 0.64 and 0 - 0.48 = -0.48, each
              // then multiplied by q. The result is orthogonal to x, since scaling a row barely
              // changes its output.
              for (std::int64_t j = 0; j < cols; ++j) dr[j] = (gr[j] * ws[j] - q * q * xr[j] * dot * inv_n) * q;
            });
          }
        });
    if (pw->requires_grad) pw->accumulate(std::move(dw));
    if (px->requires_grad) px->accumulate(std::move(dx));
  });
}

// Row i of the result is a copy of table row ids[i]. All ids are checked before the gather, since
// the host copy uses them as offsets with no bounds test. The closure owns a copy of ids, so the
// caller's vector need not outlive the call.
VarPtr embedding(const VarPtr& table, const std::vector<std::int32_t>& ids) {
  const std::uint64_t rows = table->value.rows(), C = table->value.cols();
  Matrix y = Matrix::uninitialized(ids.size(), C);
  for (std::int32_t id : ids)
    if (id < 0 || static_cast<std::uint64_t>(id) >= rows) throw std::runtime_error("embedding: id out of range");

  device::offer(
      [&] { return device::devops::embed_gather(table->value, ids.data(), ids.size(), y); },
      [&] {
        const float* t = device::host_data(table->value);
        float* ys = y.data();
        for (std::uint64_t i = 0; i < ids.size(); ++i)
          std::memcpy(ys + i * C, t + static_cast<std::uint64_t>(ids[i]) * C, C * sizeof(float));
      });

  return record(std::move(y), {table}, [ids](Variable* out) {
    Variable& t = *out->parents[0];
    if (!t.requires_grad) return;
    const float* g = device::host_data(out->grad);
    // Scatter straight into the table's gradient rows; no table-sized temporary.
    if (t.grad.rows() == 0) t.grad = Matrix(t.value.rows(), t.value.cols(), 0.0f);
    const std::uint64_t cols = out->grad.cols();
    float* dt = device::host_data(t.grad);
    // A repeated id adds each of its gradient rows to the same table row: ids {2, 2} put g's rows
    // 0 and 1 both into row 2. Splitting this loop across threads would let such rows collide.
    for (std::uint64_t i = 0; i < ids.size(); ++i) {
      float* row = dt + static_cast<std::uint64_t>(ids[i]) * cols;
      const float* gi = g + i * cols;
      for (std::uint64_t j = 0; j < cols; ++j) row[j] += gi[j];
    }
  });
}

// Mean over the rows of -log(softmax(logits)[target]). A row of two equal logits gives probability
// 0.5 and contributes about 0.693. The probabilities P are kept for the backward, which needs
// neither the logits nor the loss value.
VarPtr cross_entropy(const VarPtr& logits, const std::vector<std::int32_t>& targets) {
  const std::uint64_t R = logits->value.rows(), C = logits->value.cols();
  if (targets.size() != R) throw std::runtime_error("cross_entropy: one target per row");
  for (std::int32_t t : targets)
    if (t < 0 || static_cast<std::uint64_t>(t) >= C) throw std::runtime_error("cross_entropy: target out of range");

  std::shared_ptr<Matrix> P = cached(Matrix::uninitialized(R, C));
  Matrix loss(1, 1, 0.0f);
  device::offer(
      [&] { return device::devops::ce_fwd(logits->value, targets.data(), *P, loss(0, 0)); },
      [&] {
        detail::softmax_rows(device::host_data(logits->value), P->data(), irows(*P), icols(*P));
        const float* p = P->data();
        // Summed in double so that small terms are not lost against a large running total over
        // many rows.
        double total = 0.0;
        for (std::uint64_t r = 0; r < R; ++r) {
          // The clamp guards log(0); a NaN probability (from NaN or infinite logits) must stay NaN.
          const float pt = p[r * C + static_cast<std::uint64_t>(targets[r])];
          // std::max(1e-12f, pt) would return 1e-12 for a NaN pt, because the comparison is false,
          // hence the separate isnan test. The clamp limits one row's loss to about 27.6.
          total -= std::log(std::isnan(pt) ? pt : std::max(1e-12f, pt));
        }
        loss(0, 0) = static_cast<float>(total / static_cast<double>(R));
      });

  return record(std::move(loss), {logits}, [P, targets](Variable* out) {
    Variable& lg = *out->parents[0];
    if (!lg.requires_grad) return;
    device::materialize(out->grad);
    const std::uint64_t rows = P->rows(), cols = P->cols();
    // The loss is a mean, so the incoming gradient is shared over the rows: gradient 1 with 4 rows
    // gives scale 0.25. Reading out->grad(0, 0) here is why the gradient is materialized first.
    const float scale = out->grad(0, 0) / static_cast<float>(rows);
    Matrix D = Matrix::uninitialized(rows, cols);
    device::offer(
        [&] { return device::devops::ce_bwd(*P, targets.data(), scale, D); },
        [&] {
          // D = (P - onehot(targets)) * scale, row by row in one pass.
          const float* p = device::host_data(*P);
          float* d = D.data();
          const std::int32_t* t = targets.data();
          const auto C = static_cast<std::int64_t>(cols);
          for_each_row(static_cast<std::int64_t>(rows), C, [=](std::int64_t r) {
            const float* pr = p + r * C;
            float* dr = d + r * C;
#pragma omp simd
            for (std::int64_t j = 0; j < C; ++j) dr[j] = pr[j] * scale;
            // Must follow the loop above, which wrote the target column as if it were any other.
            // With p = 0.5 and scale = 0.25 the entry changes from 0.125 to -0.125. Each row of D
            // then sums to about 0, as the probabilities sum to 1.
            dr[t[r]] = (pr[t[r]] - 1.0f) * scale;
          });
        });
    lg.accumulate(std::move(D));
    device::discard(*P);
  });
}

}  // namespace corvane::ops
