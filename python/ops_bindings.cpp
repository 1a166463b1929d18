// The `ops` submodule: one entry per operation, in definition order: the base set first, then the
// rest of the library's operations by family. Parameters without py::arg are positional-only. Every
// handle is checked for None before the library is entered.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "autograd/checkpoint.h"
#include "ops/ops.h"
#include "python/bindings.h"

namespace corvane::python {

namespace {

// Op is a template argument, so each instantiation is an ordinary function whose address m.def can
// take and whose signature it can read. Only operations of exactly this signature fit; one with
// further parameters needs its own wrapper or a lambda.
template <VarPtr (*Op)(const VarPtr&)>
VarPtr unary(const VarPtr& x) {
  return Op(require_var(x));
}

template <VarPtr (*Op)(const VarPtr&, const VarPtr&)>
VarPtr binary(const VarPtr& a, const VarPtr& b) {
  return Op(require_var(a), require_var(b));
}

// Taking the function's address leaves nothing to deduce Name from, so callers spell it out, as in
// with_ids<ops::embedding, EmbeddingIds>. The ids are already converted when the body runs.
template <VarPtr (*Op)(const VarPtr&, const std::vector<std::int32_t>&), class Name>
VarPtr with_ids(const VarPtr& x, const IdList<Name>& ids) {
  return Op(require_var(x), ids.values);
}

// One tag per operation, so that the text names both the operation and the argument.
struct EmbeddingIds {
  static constexpr const char* text = "embedding: ids";
};
struct CrossEntropyTargets {
  static constexpr const char* text = "cross_entropy: targets";
};
struct RopePositions {
  static constexpr const char* text = "apply_rope: positions";
};

template <VarPtr (*Op)(const VarPtr&, float)>
VarPtr with_scalar(const VarPtr& x, float s) {
  return Op(require_var(x), s);
}

// A Python callable as the library's sub-network: it must map a Variable to a Variable.
SubNetwork python_sub_network(py::function fn) {
  // The closure owns a reference to the callable, because the backward pass calls it again after
  // the Python call that supplied it has returned.
  return [fn = std::move(fn)](const VarPtr& x) {
    py::object out = fn(x);
    // Checked before the cast, since None would become a null VarPtr without any error.
    if (!py::isinstance<Variable>(out)) throw py::type_error("checkpoint: fn must return a Variable");
    return out.cast<VarPtr>();
  };
}

// The keys each query sees under sliding-window attention, read off the operation itself: with equal
// scores every visible key gets a non-zero weight and every other key exactly zero.
py::array_t<float> window_mask(std::uint64_t rows, std::uint64_t window, std::uint64_t n_global,
                               std::uint64_t seq_len) {
  // The probe below is an ordinary operation; with recording off it leaves no graph, and the
  // previous state returns when the function ends.
  NoGrad off;
  // Serves as both q and k, so every score is 0 and softmax shares the weight equally among the
  // visible keys.
  const auto zeros = std::make_shared<Variable>(Matrix(rows, 1, 0.0f), false);
  // With the identity as v, the product of weights and v is the weight matrix itself, so row i of
  // the result holds query i's weights.
  Matrix identity(rows, rows, 0.0f);
  for (std::uint64_t i = 0; i < rows; ++i) identity(i, i) = 1.0f;
  const auto eye = std::make_shared<Variable>(std::move(identity), false);
  // A query that sees two keys gets 0.5 at each and 0 elsewhere. The value is copied out of the
  // temporary Variable, so it can be rewritten in place.
  Matrix mask = ops::swa_attention(zeros, zeros, eye, 1.0f, window, n_global, seq_len)->value;
  // Turns weights into an additive mask: a row 0, 0.5, 0.5 becomes -1e9, 0, 0. The test is against
  // zero and not a threshold, because the weight shrinks as more keys are visible.
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < rows; ++j) mask(i, j) = mask(i, j) > 0.0f ? 0.0f : -1e9f;
  return matrix_to_array(mask);
}

// Element-wise: activations, scalar and broadcast products, and the in-place variants.
void bind_elementwise(py::module_& m) {
  m.def("relu", &unary<ops::relu>);
  m.def("sigmoid", &unary<ops::sigmoid>);
  m.def("add_scalar", &with_scalar<ops::add_scalar>);
  m.def("mul_row", &binary<ops::mul_row>, "x * r with r [1, cols(x)] broadcast over the rows.");
  m.def("mul_col", &binary<ops::mul_col>, "x * c with c [rows(x), 1] broadcast over the columns.");
  m.def("scale_", &with_scalar<ops::scale_>, "In place: x's value scaled by s; returns x.");
  m.def("relu_", &unary<ops::relu_>, "In place: relu of x's value; returns x.");
  m.def("sigmoid_", &unary<ops::sigmoid_>, "In place: sigmoid of x's value; returns x.");
}

// Structural: row statistics, column slices and joins, the fused affine map.
void bind_structural(py::module_& m) {
  m.def(
      "rms_row", [](const VarPtr& x, float eps) { return ops::rms_row(require_var(x), eps); }, py::arg("x"),
      py::arg("eps"), "[rows(x), 1]: sqrt(mean of squares of each row + eps).");
  // The bounds are unsigned, so -1 is refused with a TypeError and does not count from the end.
  // With c0 = 1 and c1 = 3 the result has columns 1 and 2.
  m.def(
      "slice_cols",
      [](const VarPtr& x, std::uint64_t c0, std::uint64_t c1) { return ops::slice_cols(require_var(x), c0, c1); },
      py::arg("x"), py::arg("c0"), py::arg("c1"), "Columns c0 up to, not including, c1.");
  // A None inside the list becomes a null entry of the vector, which is why the list goes through
  // require_vars.
  m.def(
      "concat_cols", [](const std::vector<VarPtr>& xs) { return ops::concat_cols(require_vars(xs)); }, py::arg("xs"),
      "Side by side, in list order; all of equal row count.");
  // bias has no default and is checked like the others; a map without one is matmul.
  m.def(
      "linear",
      [](const VarPtr& x, const VarPtr& w, const VarPtr& bias) {
        return ops::linear(require_var(x), require_var(w), require_var(bias));
      },
      py::arg("x"), py::arg("w"), py::arg("bias"), "add_bias(matmul(x, w), bias) in one pass.");
}

// Attention: softmax (full, causal, sliding window; one head or all heads of a q|k|v matrix),
// rotary positions, the masks, and the state-space scan.
void bind_attention(py::module_& m) {
  m.def(
      "fused_attention",
      [](const VarPtr& q, const VarPtr& k, const VarPtr& v, float scale, std::uint64_t seq_len, bool causal) {
        return ops::fused_attention(require_var(q), require_var(k), require_var(v), scale, seq_len, causal);
      },
      py::arg("q"), py::arg("k"), py::arg("v"), py::arg("scale"), py::arg("seq_len") = std::uint64_t{0},
      py::arg("causal") = true, "softmax(scale * q k^T, masked per sequence, causally if asked) v; one head.");
  // There is no causal flag, unlike fused_attention. window, n_global and seq_len are neighbours
  // of one type, so their order has to agree between the lambda, the call and the py::arg list.
  m.def(
      "swa_attention",
      [](const VarPtr& q, const VarPtr& k, const VarPtr& v, float scale, std::uint64_t window, std::uint64_t n_global,
         std::uint64_t seq_len) {
        return ops::swa_attention(require_var(q), require_var(k), require_var(v), scale, window, n_global, seq_len);
      },
      py::arg("q"), py::arg("k"), py::arg("v"), py::arg("scale"), py::arg("window"),
      py::arg("n_global") = std::uint64_t{0}, py::arg("seq_len") = std::uint64_t{0},
      "Causal attention over the last `window` positions plus the first n_global; one head.");
  // The three inputs share one matrix, so a single None check covers them. With d = 8, qkv has 24
  // columns and the result 8.
  m.def(
      "fused_attention_heads",
      [](const VarPtr& qkv, std::uint64_t n_heads, float scale, std::uint64_t seq_len, bool causal) {
        return ops::fused_attention_heads(require_var(qkv), n_heads, scale, seq_len, causal);
      },
      py::arg("qkv"), py::arg("n_heads"), py::arg("scale"), py::arg("seq_len") = std::uint64_t{0},
      py::arg("causal") = true, "fused_attention of every head of a [rows, 3d] q|k|v matrix -> [rows, d].");
  m.def(
      "swa_attention_heads",
      [](const VarPtr& qkv, std::uint64_t n_heads, float scale, std::uint64_t window, std::uint64_t n_global,
         std::uint64_t seq_len) {
        return ops::swa_attention_heads(require_var(qkv), n_heads, scale, window, n_global, seq_len);
      },
      py::arg("qkv"), py::arg("n_heads"), py::arg("scale"), py::arg("window"), py::arg("n_global") = std::uint64_t{0},
      py::arg("seq_len") = std::uint64_t{0},
      "swa_attention of every head of a [rows, 3d] q|k|v matrix -> [rows, d].");
  // Written as a lambda because with_ids only fits operations that take nothing after the ids.
  m.def(
      "apply_rope",
      [](const VarPtr& x, const IdList<RopePositions>& positions, float base, std::uint64_t head_dim,
         bool per_head) { return ops::apply_rope(require_var(x), positions.values, base, head_dim, per_head); },
      py::arg("x"), py::arg("positions"), py::arg("base"), py::arg("head_dim"), py::arg("per_head") = true,
      "Rotary positions on the query and key sections of a [rows, 3d] q|k|v matrix.");
  // Takes sizes and no Variable, so there is no handle to check, and returns a plain array outside
  // any graph.
  m.def(
      "attention_mask",
      [](std::uint64_t rows, std::uint64_t seq_len, bool causal) {
        return matrix_to_array(ops::attention_mask(rows, seq_len, causal));
      },
      py::arg("rows"), py::arg("seq_len") = std::uint64_t{0},
        py::arg("causal") = true,
        "Additive [rows, rows] mask of fused_attention: -1e9 where a query may not look, else 0.");
  // Each call runs the attention over a [rows, rows] identity, so time and memory grow at least
  // with the square of rows.
  m.def("window_mask", &window_mask, py::arg("rows"), py::arg("window"), py::arg("n_global") = std::uint64_t{0},
        py::arg("seq_len") = std::uint64_t{0},
        "Additive [rows, rows] mask of swa_attention: -1e9 where a query may not look, else 0.");
  m.def(
      "ssm_scan",
      [](const VarPtr& x, const VarPtr& a, const VarPtr& b, const VarPtr& c, const VarPtr& d) {
        return ops::ssm_scan(require_var(x), require_var(a), require_var(b), require_var(c), require_var(d));
      },
      py::arg("x"), py::arg("a"), py::arg("b"), py::arg("c"), py::arg("d"),
      "h_t = A h_(t-1) + B * x_t, y_t = C * h_t + D x_t over the rows of x.");
}

}  // namespace

// Each name is defined once across this function and its helpers. A second def under a used name
// would not replace the first: pybind11 would add it as an overload, tried after it.
void bind_ops(py::module_& m) {
  m.def("matmul", &binary<ops::matmul>);
  m.def("add", &binary<ops::add>);
  m.def("sub", &binary<ops::sub>);
  m.def("mul", &binary<ops::mul>);
  m.def("add_bias", &binary<ops::add_bias>);
  m.def("gelu", &unary<ops::gelu>);
  m.def("silu", &unary<ops::silu>);
  // The Python name is shorter than the library's softmax_row.
  m.def("softmax", &unary<ops::softmax_row>);
  m.def("mean", &unary<ops::mean>);
  m.def("scale", [](const VarPtr& x, float s) { return ops::scale(require_var(x), s); });
  m.def("transpose", &unary<ops::transpose>);
  // The default eps equals that of the LayerNorm layer; changing one alone would make the op and
  // the layer differ when eps is left out.
  m.def(
      "layernorm",
      [](const VarPtr& x, const VarPtr& gamma, const VarPtr& beta, float eps) {
        return ops::layernorm(require_var(x), require_var(gamma), require_var(beta), eps);
      },
      py::arg("x"), py::arg("gamma"), py::arg("beta"), py::arg("eps") = 1e-5f);
  m.def("rmsnorm", &binary<ops::rmsnorm>);
  m.def("embedding", &with_ids<ops::embedding, EmbeddingIds>);
  m.def("cross_entropy", &with_ids<ops::cross_entropy, CrossEntropyTargets>);
  // seed has no default here, whereas the Dropout layer's is 0, so the caller picks one for each
  // call.
  m.def(
      "dropout",
      [](const VarPtr& x, float p, std::uint64_t seed) { return ops::dropout(require_var(x), p, seed); },
      py::arg("x"), py::arg("p"), py::arg("seed"));
  // The vector is a converted copy of the Python list, but its handles point to the caller's own
  // Variables.
  m.def(
      "clip_grad_norm",
      [](const std::vector<VarPtr>& params, float max_norm) {
        return ops::clip_grad_norm(require_vars(params), max_norm);
      },
      py::arg("params"), py::arg("max_norm"));
  // causal comes before seq_len here, the reverse of fused_attention, so the two are best passed
  // by name when switching between these operations.
  m.def(
      "kimi_attention",
      [](const VarPtr& q, const VarPtr& k, const VarPtr& v, bool causal, std::uint64_t seq_len) {
        return ops::kimi_attention(require_var(q), require_var(k), require_var(v), causal, seq_len);
      },
      py::arg("q"), py::arg("k"), py::arg("v"), py::arg("causal") = true, py::arg("seq_len") = std::uint64_t{0});

  bind_elementwise(m);
  bind_structural(m);
  bind_attention(m);
  // py::function accepts any callable, so an nn.Module can be passed as fn. Because fn runs again
  // in the backward pass, it has to compute the same thing both times: one that draws fresh random
  // numbers would yield gradients of another result than the one returned.
  m.def(
      "checkpoint",
      [](py::function fn, const VarPtr& x) { return checkpoint(python_sub_network(std::move(fn)), require_var(x)); },
      py::arg("fn"), py::arg("x"),
      "fn(x) whose inner graph is not kept: the backward pass calls fn again and differentiates that.");
}

}  // namespace corvane::python
