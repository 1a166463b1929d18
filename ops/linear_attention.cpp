#include "ops/linear_attention.h"

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/parallel.h"
#include "ops/graph.h"
#include "ops/kimi_kernel.h"

namespace corvane::ops {
namespace {

// Rows [begin, begin + count) of m as a new matrix.
Matrix row_block(const Matrix& m, std::uint64_t begin, std::uint64_t count) {
  return Matrix(count, m.cols(), m.data() + begin * m.cols());
}

// Writes block's rows into dst from row `begin`, into dst's first cols(block) columns.
void put_row_block(Matrix& dst, const Matrix& block, std::uint64_t begin) {
  const std::uint64_t w = block.cols(), stride = dst.cols();
  for (std::uint64_t i = 0; i < block.rows(); ++i)
    std::memcpy(dst.data() + (begin + i) * stride, block.data() + i * w, w * sizeof(float));
}

// Columns [c0, c0 + w) of m as a new [rows(m), w] matrix.
Matrix columns_of(const Matrix& m, std::uint64_t c0, std::uint64_t w) {
  Matrix out = Matrix::uninitialized(m.rows(), w);
  const std::uint64_t C = m.cols();
  for (std::uint64_t r = 0; r < m.rows(); ++r)
    std::memcpy(out.data() + r * w, m.data() + r * C + c0, w * sizeof(float));
  return out;
}

// dst columns [c0, c0 + cols(src)) = src; rows agree.
void put_columns(Matrix& dst, std::uint64_t c0, const Matrix& src) {
  const std::uint64_t C = dst.cols(), w = src.cols();
  for (std::uint64_t r = 0; r < src.rows(); ++r)
    std::memcpy(dst.data() + r * C + c0, src.data() + r * w, w * sizeof(float));
}

// The checks of kimi_attention that concern recording and sequences.
void check_kimi(bool causal, bool records, std::uint64_t rows, std::uint64_t seq_len) {
  if (!causal && records)
    throw std::runtime_error(
        "kimi_attention: non-causal backward not implemented; wrap in NoGrad for inference or use causal=true");
  if (seq_len != 0 && rows % seq_len != 0) throw std::runtime_error("kimi_attention: rows not a multiple of seq_len");
}

// The kernel over every sequence of t_len rows of q [rows, d] (k, v read at q's rows) -> [rows, d].
Matrix kimi_forward(const Matrix& qv, const Matrix& kv, const Matrix& vv, std::uint64_t t_len, bool causal) {
  const std::uint64_t rows = qv.rows(), d = qv.cols();
  Matrix y(rows, d, 0.0f);
  kimi::KimiLinearAttention kernel(d);
  for (std::uint64_t r0 = 0; r0 < rows; r0 += t_len) {
    Matrix vs = row_block(vv, r0, t_len), ks = row_block(kv, r0, t_len), qs = row_block(qv, r0, t_len);
    put_row_block(y, kernel.forward(qs, ks, vs, causal), r0);
  }
  return y;
}

// Gradients of q, k, v (shaped as they are) from the gradient g of kimi_forward's result y; the
// rows and columns the result does not read get gradient 0.
std::array<Matrix, 3> kimi_backward(const Matrix& g, const Matrix& qv, const Matrix& kv, const Matrix& vv,
                                    const Matrix& y, std::uint64_t t_len) {
  std::array<Matrix, 3> d{Matrix(qv.rows(), qv.cols(), 0.0f), Matrix(kv.rows(), kv.cols(), 0.0f),
                          Matrix(vv.rows(), vv.cols(), 0.0f)};
  const kimi::KimiLinearAttention kernel(qv.cols());
  for (std::uint64_t r0 = 0; r0 < qv.rows(); r0 += t_len) {
    auto [dqs, dks, dvs] = kernel.backward(row_block(g, r0, t_len), row_block(qv, r0, t_len), row_block(kv, r0, t_len),
                                           row_block(vv, r0, t_len), row_block(y, r0, t_len));
    put_row_block(d[0], dqs, r0);
    put_row_block(d[1], dks, r0);
    put_row_block(d[2], dvs, r0);  // columns of v past d keep gradient 0
  }
  return d;
}

// sum += g, the first g taken as it is: a gradient kept over backward passes as a node keeps its own.
void add_to(Matrix& sum, Matrix&& g) {
  if (sum.rows() == 0)
    sum = std::move(g);
  else
    sum += g;
}

}  // namespace

VarPtr kimi_attention(const VarPtr& q, const VarPtr& k, const VarPtr& v, bool causal, std::uint64_t seq_len) {
  const Matrix &qv = q->value, &kv = k->value, &vv = v->value;
  const std::uint64_t rows = qv.rows(), d = qv.cols();
  check_kimi(causal, grad_enabled() && (q->requires_grad || k->requires_grad || v->requires_grad), rows, seq_len);
  // k and v are addressed with q's row indices; their further rows are ignored.
  if (kv.rows() < rows || vv.rows() < rows)
    throw std::runtime_error("kimi_attention: k and v must have at least as many rows as q");
  if (kv.cols() != d) throw std::runtime_error("KimiLinear: head_dim mismatch in q, k");
  if (vv.cols() < d) throw std::runtime_error("kimi_attention: v must have at least as many columns as q");

  device::materialize(qv);
  device::materialize(kv);
  device::materialize(vv);
  const std::uint64_t t_len = seq_len == 0 ? rows : seq_len;
  return record(kimi_forward(qv, kv, vv, t_len, causal), {q, k, v}, [t_len](Variable* out) {
    const VarPtr &q = out->parents[0], &k = out->parents[1], &v = out->parents[2];
    if (!q->requires_grad && !k->requires_grad && !v->requires_grad) return;
    device::materialize(out->grad);
    auto [dq, dk, dv] = kimi_backward(out->grad, q->value, k->value, v->value, out->value, t_len);
    if (q->requires_grad) q->accumulate(std::move(dq));
    if (k->requires_grad) k->accumulate(std::move(dk));
    if (v->requires_grad) v->accumulate(std::move(dv));
  });
}

VarPtr kimi_attention_heads(const VarPtr& qkv, std::uint64_t n_heads, bool causal, std::uint64_t seq_len) {
  const Matrix& X = qkv->value;
  if (n_heads == 0 || X.cols() % (3 * n_heads) != 0)
    throw std::runtime_error("kimi_attention_heads: cols must be 3 * n_heads * head_dim");
  const std::uint64_t rows = X.rows(), d = X.cols() / 3, hd = d / n_heads;
  check_kimi(causal, grad_enabled() && qkv->requires_grad, rows, seq_len);
  const std::uint64_t t_len = seq_len == 0 ? rows : seq_len;
  // One head's q, k, v column copies and, over backward passes, its output gradient O and its q, k,
  // v gradients, each summed over the passes as separate per-head nodes would keep them.
  struct Head {
    Matrix q, k, v, O, dq, dk, dv;
  };
  auto heads = std::make_shared<std::vector<Head>>(n_heads);
  // The heads are independent, so they run side by side; each one's result and gradient land in its own columns.
  const std::uint64_t work = rows * rows * d;
  const bool parallel = n_heads > 1 && work >= static_cast<std::uint64_t>(detail::kParallelWork);
  device::materialize(X);
  Matrix y = Matrix::uninitialized(rows, d);
  detail::parallel_for<detail::Schedule::Dynamic>(static_cast<std::int64_t>(n_heads), parallel, [&](std::int64_t i) {
    const std::uint64_t c = static_cast<std::uint64_t>(i) * hd;
    Head& h = (*heads)[static_cast<std::size_t>(i)];
    h.q = columns_of(X, c, hd);
    h.k = columns_of(X, d + c, hd);
    h.v = columns_of(X, 2 * d + c, hd);
    put_columns(y, c, kimi_forward(h.q, h.k, h.v, t_len, causal));
  });
  return record(std::move(y), {qkv}, [heads, n_heads, hd, d, t_len, parallel](Variable* out) {
    const Matrix& G = out->grad;
    device::materialize(G);
    // Every column of D is written below.
    Matrix D = Matrix::uninitialized(G.rows(), 3 * d);
    detail::parallel_for<detail::Schedule::Dynamic>(static_cast<std::int64_t>(n_heads), parallel, [&](std::int64_t i) {
      const std::uint64_t c = static_cast<std::uint64_t>(i) * hd;
      Head& h = (*heads)[static_cast<std::size_t>(i)];
      add_to(h.O, columns_of(G, c, hd));
      auto [dq, dk, dv] = kimi_backward(h.O, h.q, h.k, h.v, columns_of(out->value, c, hd), t_len);
      add_to(h.dq, std::move(dq));
      add_to(h.dk, std::move(dk));
      add_to(h.dv, std::move(dv));
      put_columns(D, c, h.dq);
      put_columns(D, d + c, h.dk);
      put_columns(D, 2 * d + c, h.dv);
    });
    out->parents[0]->accumulate(std::move(D));
  });
}

VarPtr ssm_scan(const VarPtr& x, const VarPtr& a, const VarPtr& b, const VarPtr& c, const VarPtr& d) {
  const Matrix &xv = x->value, &av = a->value, &bv = b->value, &cv = c->value, &dv = d->value;
  const std::uint64_t n = xv.cols(), t_len = xv.rows();
  if (av.rows() != n || av.cols() != n || bv.rows() != n || bv.cols() != 1 || cv.rows() != 1 ||
      cv.cols() != n || dv.rows() != 1 || dv.cols() != 1)
    throw std::runtime_error("ssm_scan: shape mismatch");
  for (const Matrix* m : {&xv, &av, &bv, &cv, &dv}) device::materialize(*m);

  auto hist = cached(Matrix(t_len, n, 0.0f));  // row t: state after step t
  Matrix y(t_len, n, 0.0f);
  const float *px = xv.data(), *pa = av.data(), *pb = bv.data(), *pc = cv.data();
  const float skip = dv.data()[0];
  float* ph = hist->data();
  float* py = y.data();
  const std::vector<float> h_init(n, 0.0f);  // h_{-1}
  for (std::uint64_t t = 0; t < t_len; ++t) {
    const float* h_prev = t == 0 ? h_init.data() : ph + (t - 1) * n;
    const float* xt = px + t * n;
    float* ht = ph + t * n;
    for (std::uint64_t j = 0; j < n; ++j) {
      float acc = 0.0f;
      for (std::uint64_t k = 0; k < n; ++k) acc += pa[j * n + k] * h_prev[k];
      ht[j] = acc + pb[j] * xt[j];
    }
    for (std::uint64_t k = 0; k < n; ++k) py[t * n + k] = pc[k] * ht[k] + skip * xt[k];
  }

  return record(std::move(y), {x, a, b, c, d}, [hist, n, t_len](Variable* out) {
    const Matrix &xv = out->parents[0]->value, &av = out->parents[1]->value, &bv = out->parents[2]->value,
                 &cv = out->parents[3]->value, &dv = out->parents[4]->value, &g = out->grad;
    const float* pg = device::host_data(g);
    Matrix dx(t_len, n, 0.0f), da(n, n, 0.0f), db(n, 1, 0.0f), dc(1, n, 0.0f), dd(1, 1, 0.0f);
    const float *px = xv.data(), *pa = av.data(), *pb = bv.data(), *pc = cv.data();
    const float *ph = hist->data(), skip = dv.data()[0];
    float *pdx = dx.data(), *pda = da.data(), *pdb = db.data(), *pdc = dc.data(), *pdd = dd.data();
    std::vector<float> carry(n, 0.0f), e(n, 0.0f);  // state gradient flowing back from step t + 1
    for (std::uint64_t t = t_len; t-- > 0;) {
      const float *gt = pg + t * n, *xt = px + t * n, *ht = ph + t * n;
      // e(i) = C(i) G(t, i) + sum_j A(j, i) carry(j), j ascending; j outer keeps A's rows contiguous.
      for (std::uint64_t i = 0; i < n; ++i) e[i] = pc[i] * gt[i];
      for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t i = 0; i < n; ++i) e[i] += pa[j * n + i] * carry[j];
      for (std::uint64_t j = 0; j < n; ++j) {
        if (t > 0)
          for (std::uint64_t k = 0; k < n; ++k) pda[j * n + k] += e[j] * ph[(t - 1) * n + k];
        pdb[j] += e[j] * xt[j];
        pdc[j] += gt[j] * ht[j];
        pdd[0] += gt[j] * xt[j];
        pdx[t * n + j] = pb[j] * e[j] + skip * gt[j];
      }
      carry.swap(e);
    }
    Variable* grads_for[] = {out->parents[0].get(), out->parents[1].get(), out->parents[2].get(),
                             out->parents[3].get(), out->parents[4].get()};
    Matrix* grads[] = {&dx, &da, &db, &dc, &dd};
    for (int i = 0; i < 5; ++i)
      if (grads_for[i]->requires_grad) grads_for[i]->accumulate(std::move(*grads[i]));
  });
}

}  // namespace corvane::ops
