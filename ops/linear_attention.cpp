#include "ops/linear_attention.h"

#include <cstring>
#include <stdexcept>
#include <vector>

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

}  // namespace

VarPtr kimi_attention(const VarPtr& q, const VarPtr& k, const VarPtr& v, bool causal, std::uint64_t seq_len) {
  if (!causal && grad_enabled() && (q->requires_grad || k->requires_grad || v->requires_grad))
    throw std::runtime_error(
        "kimi_attention: non-causal backward not implemented; wrap in NoGrad for inference or use causal=true");
  const Matrix &qv = q->value, &kv = k->value, &vv = v->value;
  const std::uint64_t rows = qv.rows(), d = qv.cols();
  if (seq_len != 0 && rows % seq_len != 0) throw std::runtime_error("kimi_attention: rows not a multiple of seq_len");
  // k and v are addressed with q's row indices; their further rows are ignored.
  if (kv.rows() < rows || vv.rows() < rows)
    throw std::runtime_error("kimi_attention: k and v must have at least as many rows as q");
  if (kv.cols() != d) throw std::runtime_error("KimiLinear: head_dim mismatch in q, k");
  if (vv.cols() < d) throw std::runtime_error("kimi_attention: v must have at least as many columns as q");

  device::materialize(qv);
  device::materialize(kv);
  device::materialize(vv);
  Matrix y(rows, d, 0.0f);
  const std::uint64_t t_len = seq_len == 0 ? rows : seq_len, n_seq = rows / t_len;
  kimi::KimiLinearAttention kernel(d);
  for (std::uint64_t s = 0; s < n_seq; ++s) {
    const std::uint64_t r0 = s * t_len;
    Matrix vs = row_block(vv, r0, t_len), ks = row_block(kv, r0, t_len), qs = row_block(qv, r0, t_len);
    put_row_block(y, kernel.forward(qs, ks, vs, causal), r0);
  }

  return record(std::move(y), {q, k, v}, [d, t_len, n_seq](Variable* out) {
    const VarPtr &q = out->parents[0], &k = out->parents[1], &v = out->parents[2];
    if (!q->requires_grad && !k->requires_grad && !v->requires_grad) return;
    const Matrix &qv = q->value, &kv = k->value, &vv = v->value, &g = out->grad;
    Matrix dq(qv.rows(), qv.cols(), 0.0f), dk(kv.rows(), kv.cols(), 0.0f), dv(vv.rows(), vv.cols(), 0.0f);
    device::materialize(g);
    const kimi::KimiLinearAttention kernel(d);
    for (std::uint64_t s = 0; s < n_seq; ++s) {
      const std::uint64_t r0 = s * t_len;
      auto [dqs, dks, dvs] = kernel.backward(row_block(g, r0, t_len), row_block(qv, r0, t_len),
                                             row_block(kv, r0, t_len), row_block(vv, r0, t_len),
                                             row_block(out->value, r0, t_len));
      put_row_block(dq, dqs, r0);
      put_row_block(dk, dks, r0);
      put_row_block(dv, dvs, r0);  // columns of v past d keep gradient 0
    }
    if (q->requires_grad) q->accumulate(std::move(dq));
    if (k->requires_grad) k->accumulate(std::move(dk));
    if (v->requires_grad) v->accumulate(std::move(dv));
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
    device::materialize(g);
    Matrix dx(t_len, n, 0.0f), da(n, n, 0.0f), db(n, 1, 0.0f), dc(1, n, 0.0f), dd(1, 1, 0.0f);
    const float *px = xv.data(), *pa = av.data(), *pb = bv.data(), *pc = cv.data(), *pg = g.data();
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
