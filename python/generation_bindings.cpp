// KVCache: incremental decoding of a GPT2 for the generation loop of the Python package.
#include <memory>
#include <string>
#include <utility>

#include "nn/kv_cache.h"
#include "python/bindings.h"

namespace corvane::python {

namespace {

struct PrefillIds {
  static constexpr const char* text = "KVCache.prefill: ids";
};

}  // namespace

void bind_generation(py::module_& m) {
  py::class_<nn::KVCache>(m, "KVCache",
                          "Keys and values of one sequence for incremental decoding of a GPT2 "
                          "(2 * n_layers * n_ctx * d floats). prefill(ids) and step(id) return the "
                          "logits [1, vocab] of the next token; past n_ctx ids the window slides and "
                          "each step recomputes the last n_ctx ids.")
      // None arrives as a null model, which the cache itself refuses.
      .def(py::init([](std::shared_ptr<nn::GPT2> model) { return nn::KVCache(std::move(model)); }), py::arg("model"))
      .def("prefill", [](nn::KVCache& self, const IdList<PrefillIds>& ids) {
        return matrix_to_array(self.prefill(ids.values));
      }, py::arg("ids"))
      .def("step", [](nn::KVCache& self, const py::object& id) {
        // The id is checked as a one-id list, so a float or bool is refused as the list forms refuse it.
        require_integer_ids(py::make_tuple(id), "KVCache.step: id");
        std::int32_t value = 0;
        try {
          value = id.cast<std::int32_t>();
        } catch (const py::cast_error&) {
          throw py::type_error("KVCache.step: id must fit in 32 bits, got " + py::str(id).cast<std::string>());
        }
        return matrix_to_array(self.step(value));
      }, py::arg("id"))
      .def_property_readonly("vocab", [](const nn::KVCache& self) { return self.config().vocab; })
      .def_property_readonly("n_ctx", [](const nn::KVCache& self) { return self.config().n_ctx; })
      .def_property_readonly("length", &nn::KVCache::length)
      .def_property_readonly("cache_floats", &nn::KVCache::cache_floats);
}

}  // namespace corvane::python
