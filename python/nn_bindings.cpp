// The nn submodule: layers, GPT2 and its config, optimizers and schedules, in definition order.
#include <memory>
#include <stdexcept>
#include <string>

#include "nn/attention_layers.h"
#include "nn/gpt2.h"
#include "nn/layers.h"
#include "nn/optimizers.h"
#include "nn/schedules.h"
#include "python/bindings.h"

namespace corvane::python {

namespace {

template <class T>
using SharedClass = py::class_<T, nn::Module, std::shared_ptr<T>>;

// None where a bound object is taken by reference: a RuntimeError with an empty message.
template <class T>
T& deref(T* p) {
  if (p == nullptr) throw std::runtime_error("");
  return *p;
}

struct GPT2Ids {
  static constexpr const char* text = "GPT2: ids";
};

// __call__ and forward are the same method under two names.
template <class Class, class Fn>
void bind_forward(Class& cls, Fn fn) {
  cls.def("__call__", fn).def("forward", fn);
}

void bind_module(py::module_& nn) {
  py::class_<nn::Module, std::shared_ptr<nn::Module>>(nn, "Module")
      .def("parameters", &nn::Module::parameters)
      .def("state_dict",
           [](const nn::Module& self) {
             py::dict out;
             for (const auto& [key, m] : self.state_dict()) out[py::str(key)] = matrix_to_array(m);
             return out;
           })
      .def("train", [](nn::Module& self) { self.set_training(true); })
      .def("eval", [](nn::Module& self) { self.set_training(false); });
}

void bind_layers(py::module_& nn) {
  SharedClass<nn::Linear> linear(nn, "Linear");
  linear.def(py::init<std::uint64_t, std::uint64_t, bool, std::uint32_t>(), py::arg("in_features"),
             py::arg("out_features"), py::arg("bias") = true, py::arg("seed") = std::uint32_t{0});
  bind_forward(linear, [](const nn::Linear& self, const VarPtr& x) { return self.forward(require_var(x)); });

  SharedClass<nn::LayerNorm> layernorm(nn, "LayerNorm");
  layernorm.def(py::init<std::uint64_t, float>(), py::arg("d"), py::arg("eps") = 1e-5f);
  bind_forward(layernorm, [](const nn::LayerNorm& self, const VarPtr& x) { return self.forward(require_var(x)); });

  SharedClass<nn::Dropout> dropout(nn, "Dropout");
  dropout.def(py::init<float, std::uint64_t>(), py::arg("p"), py::arg("seed") = std::uint64_t{0});
  bind_forward(dropout, [](const nn::Dropout& self, const VarPtr& x) { return self.forward(require_var(x)); });

  SharedClass<nn::CausalSelfAttention> csa(nn, "CausalSelfAttention");
  csa.def(py::init<std::uint64_t, std::uint64_t, std::uint32_t, bool>(), py::arg("d"), py::arg("n_heads"),
          py::arg("seed") = std::uint32_t{0}, py::arg("causal") = true);
  bind_forward(csa, [](const nn::CausalSelfAttention& self, const VarPtr& x, std::uint64_t T) {
    return self.forward(require_var(x), T);
  });

  SharedClass<nn::KimiLinearAttention> kimi(nn, "KimiLinearAttention");
  kimi.def(py::init<std::uint64_t, std::uint64_t, std::uint32_t, bool>(), py::arg("d"), py::arg("n_heads"),
           py::arg("seed") = std::uint32_t{0}, py::arg("causal") = true);
  bind_forward(kimi, [](const nn::KimiLinearAttention& self, const VarPtr& x, std::uint64_t T) {
    return self.forward(require_var(x), T);
  });
}

void bind_gpt2(py::module_& nn) {
  py::class_<nn::GPT2Config>(nn, "GPT2Config")
      .def(py::init<>())
      .def_readwrite("vocab", &nn::GPT2Config::vocab)
      .def_readwrite("n_ctx", &nn::GPT2Config::n_ctx)
      .def_readwrite("d", &nn::GPT2Config::d)
      .def_readwrite("n_layers", &nn::GPT2Config::n_layers)
      .def_readwrite("n_heads", &nn::GPT2Config::n_heads);

  SharedClass<nn::GPT2> gpt2(nn, "GPT2");
  gpt2.def(py::init([](const nn::GPT2Config* config, std::uint32_t seed) {
             return std::make_shared<nn::GPT2>(deref(config), seed);
           }),
           py::arg("config"), py::arg("seed") = std::uint32_t{0});
  bind_forward(gpt2, [](const nn::GPT2& self, const IdList<GPT2Ids>& ids, std::uint64_t seq_len) {
    return self.forward(ids.values, seq_len);
  });
}

void bind_optimizers(py::module_& nn) {
  py::class_<nn::SGD>(nn, "SGD")
      .def(py::init([](const std::vector<VarPtr>& params, float lr, float momentum) {
             return std::make_unique<nn::SGD>(require_vars(params), lr, momentum);
           }),
           py::arg("params"), py::arg("lr"), py::arg("momentum") = 0.0f)
      .def("step", &nn::SGD::step)
      .def("zero_grad", &nn::SGD::zero_grad)
      .def_readwrite("lr", &nn::SGD::lr);

  py::class_<nn::AdamW>(nn, "AdamW")
      .def(py::init([](const std::vector<VarPtr>& params, float lr, float beta1, float beta2, float eps,
                       float weight_decay) {
             return std::make_unique<nn::AdamW>(require_vars(params), lr, beta1, beta2, eps, weight_decay);
           }),
           py::arg("params"), py::arg("lr") = 1e-3f, py::arg("beta1") = 0.9f, py::arg("beta2") = 0.999f,
           py::arg("eps") = 1e-8f, py::arg("weight_decay") = 0.01f)
      .def("step", &nn::AdamW::step)
      .def("zero_grad", &nn::AdamW::zero_grad)
      .def_readwrite("lr", &nn::AdamW::lr);

  // A schedule refers to its optimizer without owning it: keep the AdamW alive as long as the schedule.
  using Cosine = nn::CosineWarmupLR<nn::AdamW>;
  py::class_<Cosine>(nn, "CosineWarmupLR")
      .def(py::init([](nn::AdamW* optimizer, std::uint64_t warmup, std::uint64_t total, float min_lr) {
             return std::make_unique<Cosine>(deref(optimizer), warmup, total, min_lr);
           }),
           py::arg("optimizer"), py::arg("warmup"), py::arg("total"), py::arg("min_lr") = 0.0f, py::keep_alive<1, 2>())
      .def("step", &Cosine::step);

  using Step = nn::StepLR<nn::AdamW>;
  py::class_<Step>(nn, "StepLR")
      .def(py::init([](nn::AdamW* optimizer, std::uint64_t step_size, float gamma) {
             return std::make_unique<Step>(deref(optimizer), step_size, gamma);
           }),
           py::arg("optimizer"), py::arg("step_size"), py::arg("gamma") = 0.1f, py::keep_alive<1, 2>())
      .def("step", &Step::step);
}

}  // namespace

void bind_nn(py::module_& nn) {
  bind_module(nn);
  bind_layers(nn);
  bind_gpt2(nn);
  bind_optimizers(nn);
}

}  // namespace corvane::python
