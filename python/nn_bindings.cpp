// The nn submodule: layers and GPT2 with its config; the definition order of the whole submodule.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/attention_layers.h"
#include "nn/gpt2.h"
#include "nn/attn_res_stack.h"
#include "nn/layers.h"
#include "python/bindings.h"

namespace corvane::python {

namespace {

// The holder has to be shared_ptr because Module's is: pybind11 wants one holder type along a
// class hierarchy. It is also what lets any layer be cast to shared_ptr<nn::Module> when it is
// registered as a child.
template <class T>
using SharedClass = py::class_<T, nn::Module, std::shared_ptr<T>>;

// The text travels as a type because a string literal cannot be a template argument.
struct GPT2Ids {
  static constexpr const char* text = "GPT2: ids";
};
struct EmbeddingLayerIds {
  static constexpr const char* text = "Embedding: ids";
};

// __call__ and forward are the same method under two names.
template <class Class, class Fn>
void bind_forward(Class& cls, Fn fn) {
  // No py::arg is given, so forward's arguments, T and seq_len among them, are positional and have
  // no default. __call__ enters the C++ forward directly, unlike Module.__call__, which looks up
  // the Python attribute: a Python subclass of Linear that overrides forward does not change what
  // calling it does.
  cls.def("__call__", fn).def("forward", fn);
}

void bind_layers(py::module_& nn) {
  SharedClass<nn::Linear> linear(nn, "Linear");
  linear.def(py::init<std::uint64_t, std::uint64_t, bool, std::uint32_t>(), py::arg("in_features"),
             py::arg("out_features"), py::arg("bias") = true, py::arg("seed") = std::uint32_t{0});
  // None converts to a null VarPtr, so require_var has to stand between the argument and forward,
  // here and in each layer that takes a Variable.
  bind_forward(linear, [](const nn::Linear& self, const VarPtr& x) { return self.forward(require_var(x)); });

  SharedClass<nn::LayerNorm> layernorm(nn, "LayerNorm");
  layernorm.def(py::init<std::uint64_t, float>(), py::arg("d"), py::arg("eps") = 1e-5f);
  bind_forward(layernorm, [](const nn::LayerNorm& self, const VarPtr& x) { return self.forward(require_var(x)); });

  // The seed is 64 bits wide here and 32 in the other layers: 4294967296 is accepted by Dropout,
  // while Linear refuses it with a TypeError.
  SharedClass<nn::Dropout> dropout(nn, "Dropout");
  dropout.def(py::init<float, std::uint64_t>(), py::arg("p"), py::arg("seed") = std::uint64_t{0});
  bind_forward(dropout, [](const nn::Dropout& self, const VarPtr& x) { return self.forward(require_var(x)); });

  SharedClass<nn::CausalSelfAttention> csa(nn, "CausalSelfAttention");
  csa.def(py::init<std::uint64_t, std::uint64_t, std::uint32_t, bool>(), py::arg("d"), py::arg("n_heads"),
          py::arg("seed") = std::uint32_t{0}, py::arg("causal") = true);
  bind_forward(csa, [](const nn::CausalSelfAttention& self, const VarPtr& x, std::uint64_t T) {
    return self.forward(require_var(x), T);
  });

  // Constructor and forward take the same arguments as CausalSelfAttention, so Python code can
  // swap one for the other.
  SharedClass<nn::KimiLinearAttention> kimi(nn, "KimiLinearAttention");
  kimi.def(py::init<std::uint64_t, std::uint64_t, std::uint32_t, bool>(), py::arg("d"), py::arg("n_heads"),
           py::arg("seed") = std::uint32_t{0}, py::arg("causal") = true);
  bind_forward(kimi, [](const nn::KimiLinearAttention& self, const VarPtr& x, std::uint64_t T) {
    return self.forward(require_var(x), T);
  });
}

void bind_gpt2(py::module_& nn) {
  // Assigning a field only checks that the value converts to the field's type.
  py::class_<nn::GPT2Config>(nn, "GPT2Config")
      .def(py::init<>())
      .def_readwrite("vocab", &nn::GPT2Config::vocab)
      .def_readwrite("n_ctx", &nn::GPT2Config::n_ctx)
      .def_readwrite("d", &nn::GPT2Config::d)
      .def_readwrite("n_layers", &nn::GPT2Config::n_layers)
      .def_readwrite("n_heads", &nn::GPT2Config::n_heads);

  SharedClass<nn::GPT2> gpt2(nn, "GPT2");
  // Taken as a pointer, None arrives as null and is left to deref; with a reference parameter
  // pybind11 would reject the call as a signature mismatch.
  gpt2.def(py::init([](const nn::GPT2Config* config, std::uint32_t seed) {
             return std::make_shared<nn::GPT2>(deref(config), seed);
           }),
           py::arg("config"), py::arg("seed") = std::uint32_t{0});
  // Assignment passes through Module.__setattr__, which finds no PythonModule under a GPT2 and
  // falls through to the generic setter, and that reaches this property.
  gpt2.def_readwrite("checkpoint_blocks", &nn::GPT2::checkpoint_blocks,
                     "Recompute each block in the backward pass instead of keeping its activations.");
  bind_forward(gpt2, [](const nn::GPT2& self, const IdList<GPT2Ids>& ids, std::uint64_t seq_len) {
    return self.forward(ids.values, seq_len);
  });
}

// A layer of an AttnResStack: a module (registered as the stack's child f.j, so its parameters are
// the stack's) or any callable; either is called from Python and must map [rows, d] to [rows, d].
void add_stack_layer(py::handle layer, std::vector<std::shared_ptr<nn::Module>>& owned,
                     std::vector<nn::AttnResStack::LayerFn>& fns) {
  // The module test must come first: a Module has __call__ and so is callable too, and in the
  // other branch its parameters would be lost behind an empty placeholder. Either branch adds one
  // entry to owned and the end adds one to fns, so index j means the same layer in both.
  if (py::isinstance<nn::Module>(layer)) {
    owned.push_back(layer.cast<std::shared_ptr<nn::Module>>());
  } else if (PyCallable_Check(layer.ptr())) {
    owned.push_back(std::make_shared<nn::Module>());  // holds nothing: the stack's child list stays aligned
  } else {
    throw py::type_error("AttnResStack: each layer must be a Module or a callable");
  }
  // The captured reference keeps the Python object alive, and with it a subclass's own forward;
  // the shared_ptr in owned holds only the C++ part.
  fns.emplace_back([fn = py::reinterpret_borrow<py::object>(layer)](const VarPtr& x) {
    py::object out = fn(x);
    // None would otherwise cast to a null VarPtr and travel on into the stack.
    if (!py::isinstance<Variable>(out)) throw py::type_error("AttnResStack: a layer must return a Variable");
    return out.cast<VarPtr>();
  });
}

void bind_attn_res_stack(py::module_& nn) {
  SharedClass<nn::AttnResStack> stack(nn, "AttnResStack");
  stack.def(py::init([](const py::sequence& layers, std::uint64_t d, std::uint64_t block_size) {
              // A str also passes as a sequence: "ab" would be walked as the layers "a" and "b"
              // and refused with a message about layers. The stack is built only after the loop,
              // so a refused layer leaves just two local vectors to discard.
              if (py::isinstance<py::str>(layers)) throw py::type_error("AttnResStack: layers must be a sequence");
              std::vector<std::shared_ptr<nn::Module>> owned;
              std::vector<nn::AttnResStack::LayerFn> fns;
              for (py::handle layer : layers) add_stack_layer(layer, owned, fns);
              return std::make_shared<nn::AttnResStack>(std::move(owned), std::move(fns), d, block_size);
            }),
            py::arg("layers"), py::arg("d"), py::arg("block_size") = std::uint64_t{0});
  bind_forward(stack, [](const nn::AttnResStack& self, const VarPtr& x) { return self.forward(require_var(x)); });
}

// Layers beyond the base set; they derive from Module like the others.
void bind_more_layers(py::module_& nn) {
  SharedClass<nn::Embedding> embedding(nn, "Embedding");
  embedding.def(py::init<std::uint64_t, std::uint64_t, std::uint32_t>(), py::arg("n"), py::arg("d"),
                py::arg("seed") = std::uint32_t{0});
  bind_forward(embedding,
               [](const nn::Embedding& self, const IdList<EmbeddingLayerIds>& ids) { return self.forward(ids.values); });
  // Python can read the attribute, but assigning to it raises AttributeError.
  embedding.def_readonly("weight", &nn::Embedding::weight, "The table [n, d].");

  SharedClass<nn::MLP> mlp(nn, "MLP");
  mlp.def(py::init<std::uint64_t, std::uint64_t, std::uint32_t>(), py::arg("d"), py::arg("hidden"),
          py::arg("seed") = std::uint32_t{0});
  bind_forward(mlp, [](const nn::MLP& self, const VarPtr& x) { return self.forward(require_var(x)); });

  SharedClass<nn::Block> block(nn, "Block");
  block.def(py::init<std::uint64_t, std::uint64_t, std::uint32_t>(), py::arg("d"), py::arg("n_heads"),
            py::arg("seed") = std::uint32_t{0});
  bind_forward(block, [](const nn::Block& self, const VarPtr& x, std::uint64_t T) {
    return self.forward(require_var(x), T);
  });

  SharedClass<nn::SlidingWindowAttention> swa(nn, "SlidingWindowAttention");
  // d, n_heads, window and n_global share one type, so names listed in another order than the
  // constructor's would still compile and mislabel the arguments.
  swa.def(py::init<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t>(), py::arg("d"),
          py::arg("n_heads"), py::arg("window"), py::arg("n_global") = std::uint64_t{0},
          py::arg("seed") = std::uint32_t{0});
  bind_forward(swa, [](const nn::SlidingWindowAttention& self, const VarPtr& x, std::uint64_t T) {
    return self.forward(require_var(x), T);
  });

  bind_attn_res_stack(nn);
}

}  // namespace

void bind_nn(py::module_& nn) {
  // The base set first, in its fixed order; then the rest of the library.
  bind_module_class(nn);
  // Every SharedClass names nn::Module as its base, and pybind11 throws at import when a base is
  // not registered yet, so bind_module_class has to stay ahead of these calls.
  bind_layers(nn);
  bind_gpt2(nn);
  bind_optimizers(nn);
  bind_more_layers(nn);
  bind_muon(nn);
}

}  // namespace corvane::python
