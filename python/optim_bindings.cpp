// Optimizers and learning-rate schedules of the nn submodule: SGD, AdamW and the schedules in the
// base order, Muon after the layers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nn/muon.h"
#include "nn/optimizers.h"
#include "nn/schedules.h"
#include "python/bindings.h"

namespace corvane::python {

namespace {

// What a schedule drives: the lr field of whichever optimizer it was given.
struct LearningRate {
  float& lr;
};

float& learning_rate_of(py::handle optimizer) {
  if (optimizer.is_none()) throw std::runtime_error("");
  if (py::isinstance<nn::AdamW>(optimizer)) return optimizer.cast<nn::AdamW&>().lr;
  if (py::isinstance<nn::SGD>(optimizer)) return optimizer.cast<nn::SGD&>().lr;
  if (py::isinstance<nn::Muon>(optimizer)) return optimizer.cast<nn::Muon&>().lr;
  throw py::type_error("schedule: optimizer must be an SGD, AdamW or Muon");
}

// The library schedule over an optimizer's lr; target is declared first so it outlives the schedule.
template <template <class> class Schedule>
struct Scheduled {
  template <class... Args>
  explicit Scheduled(py::handle optimizer, Args... args)
      : target{learning_rate_of(optimizer)}, schedule(target, args...) {}
  LearningRate target;
  Schedule<LearningRate> schedule;
};

// A schedule refers to its optimizer without owning it: keep the optimizer alive as long as the schedule.
void bind_schedules(py::module_& nn) {
  using Cosine = Scheduled<nn::CosineWarmupLR>;
  py::class_<Cosine>(nn, "CosineWarmupLR")
      .def(py::init([](py::object optimizer, std::uint64_t warmup, std::uint64_t total, float min_lr) {
             return std::make_unique<Cosine>(optimizer, warmup, total, min_lr);
           }),
           py::arg("optimizer"), py::arg("warmup"), py::arg("total"), py::arg("min_lr") = 0.0f, py::keep_alive<1, 2>())
      .def("step", [](Cosine& self) { self.schedule.step(); });

  using Step = Scheduled<nn::StepLR>;
  py::class_<Step>(nn, "StepLR")
      .def(py::init([](py::object optimizer, std::uint64_t step_size, float gamma) {
             return std::make_unique<Step>(optimizer, step_size, gamma);
           }),
           py::arg("optimizer"), py::arg("step_size"), py::arg("gamma") = 0.1f, py::keep_alive<1, 2>())
      .def("step", [](Step& self) { self.schedule.step(); });
}

// step, zero_grad and lr: what every optimizer offers, and what a schedule drives.
template <class Optimizer>
void bind_update(py::class_<Optimizer>& cls) {
  cls.def("step", &Optimizer::step).def("zero_grad", &Optimizer::zero_grad).def_readwrite("lr", &Optimizer::lr);
}

// The optimizer's persistent state under a prefix, for resuming a run.
template <class Optimizer>
void bind_state(py::class_<Optimizer>& cls) {
  cls.def(
         "state_dict",
         [](const Optimizer& self, const std::string& prefix) { return state_to_dict(self.state_dict(prefix)); },
         py::arg("prefix"))
      .def(
          "load_state_dict",
          [](Optimizer& self, const py::dict& state_dict, const std::string& prefix) {
            self.load_state_dict(dict_to_state(state_dict), prefix);
          },
          py::arg("state_dict"), py::arg("prefix"));
}

}  // namespace

void bind_optimizers(py::module_& nn) {
  py::class_<nn::SGD> sgd(nn, "SGD");
  sgd.def(py::init([](const std::vector<VarPtr>& params, float lr, float momentum) {
            return std::make_unique<nn::SGD>(require_vars(params), lr, momentum);
          }),
          py::arg("params"), py::arg("lr"), py::arg("momentum") = 0.0f);
  bind_update(sgd);

  py::class_<nn::AdamW> adamw(nn, "AdamW");
  adamw.def(py::init([](const std::vector<VarPtr>& params, float lr, float beta1, float beta2, float eps,
                        float weight_decay) {
              return std::make_unique<nn::AdamW>(require_vars(params), lr, beta1, beta2, eps, weight_decay);
            }),
            py::arg("params"), py::arg("lr") = 1e-3f, py::arg("beta1") = 0.9f, py::arg("beta2") = 0.999f,
            py::arg("eps") = 1e-8f, py::arg("weight_decay") = 0.01f);
  bind_update(adamw);
  bind_state(adamw);
  // t feeds the bias corrections 1 - beta^t; a negative count would divide by zero or flip their sign.
  adamw.def_property(
      "t", [](const nn::AdamW& self) { return self.t; },
      [](nn::AdamW& self, std::int64_t t) {
        if (t < 0) throw py::value_error("AdamW.t must be non-negative");
        self.t = t;
      });

  bind_schedules(nn);
}

void bind_muon(py::module_& nn) {
  py::class_<nn::Muon> muon(nn, "Muon");
  muon.def(py::init([](const std::vector<VarPtr>& params, float lr, float momentum, bool nesterov,
                       std::int32_t ns_steps, std::uint64_t n_heads) {
             return std::make_unique<nn::Muon>(require_vars(params), lr, momentum, nesterov, ns_steps, n_heads);
           }),
           py::arg("params"), py::arg("lr") = 0.02f, py::arg("momentum") = 0.95f, py::arg("nesterov") = true,
           py::arg("ns_steps") = std::int32_t{5}, py::arg("n_heads") = std::uint64_t{1});
  bind_update(muon);
  bind_state(muon);
}

}  // namespace corvane::python
