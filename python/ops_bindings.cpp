// The `ops` submodule: one entry per operation, in definition order. Parameters without py::arg
// are positional-only. Every handle is checked for None before the library is entered.
#include <cstdint>
#include <vector>

#include "ops/ops.h"
#include "python/bindings.h"

namespace corvane::python {

namespace {

template <VarPtr (*Op)(const VarPtr&)>
VarPtr unary(const VarPtr& x) {
  return Op(require_var(x));
}

template <VarPtr (*Op)(const VarPtr&, const VarPtr&)>
VarPtr binary(const VarPtr& a, const VarPtr& b) {
  return Op(require_var(a), require_var(b));
}

template <VarPtr (*Op)(const VarPtr&, const std::vector<std::int32_t>&), class Name>
VarPtr with_ids(const VarPtr& x, const IdList<Name>& ids) {
  return Op(require_var(x), ids.values);
}

struct EmbeddingIds {
  static constexpr const char* text = "embedding: ids";
};
struct CrossEntropyTargets {
  static constexpr const char* text = "cross_entropy: targets";
};

}  // namespace

void bind_ops(py::module_& m) {
  m.def("matmul", &binary<ops::matmul>);
  m.def("add", &binary<ops::add>);
  m.def("sub", &binary<ops::sub>);
  m.def("mul", &binary<ops::mul>);
  m.def("add_bias", &binary<ops::add_bias>);
  m.def("gelu", &unary<ops::gelu>);
  m.def("silu", &unary<ops::silu>);
  m.def("softmax", &unary<ops::softmax_row>);
  m.def("mean", &unary<ops::mean>);
  m.def("scale", [](const VarPtr& x, float s) { return ops::scale(require_var(x), s); });
  m.def("transpose", &unary<ops::transpose>);
  m.def(
      "layernorm",
      [](const VarPtr& x, const VarPtr& gamma, const VarPtr& beta, float eps) {
        return ops::layernorm(require_var(x), require_var(gamma), require_var(beta), eps);
      },
      py::arg("x"), py::arg("gamma"), py::arg("beta"), py::arg("eps") = 1e-5f);
  m.def("rmsnorm", &binary<ops::rmsnorm>);
  m.def("embedding", &with_ids<ops::embedding, EmbeddingIds>);
  m.def("cross_entropy", &with_ids<ops::cross_entropy, CrossEntropyTargets>);
  m.def(
      "dropout",
      [](const VarPtr& x, float p, std::uint64_t seed) { return ops::dropout(require_var(x), p, seed); },
      py::arg("x"), py::arg("p"), py::arg("seed"));
  m.def(
      "clip_grad_norm",
      [](const std::vector<VarPtr>& params, float max_norm) {
        return ops::clip_grad_norm(require_vars(params), max_norm);
      },
      py::arg("params"), py::arg("max_norm"));
  m.def(
      "kimi_attention",
      [](const VarPtr& q, const VarPtr& k, const VarPtr& v, bool causal, std::uint64_t seq_len) {
        return ops::kimi_attention(require_var(q), require_var(k), require_var(v), causal, seq_len);
      },
      py::arg("q"), py::arg("k"), py::arg("v"), py::arg("causal") = true, py::arg("seq_len") = std::uint64_t{0});
}

}  // namespace corvane::python
