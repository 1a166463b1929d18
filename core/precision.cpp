/*
 * Resolves the product precision for the calling thread: a thread-local override wins over one
 * process-wide atomic default. PrecisionScope saves the previous override, or its absence, so
 * nested scopes unwind correctly.
 */
#include "core/precision.h"

#include <atomic>
#include <stdexcept>

#include "core/gemm_bf16.h"

namespace corvane {
namespace {

std::atomic<Precision> g_default{Precision::Float32};
thread_local std::optional<Precision> t_override;

}  // namespace

Precision matmul_precision() { return t_override ? *t_override : g_default.load(std::memory_order_relaxed); }

void set_matmul_precision(Precision p) { g_default.store(p); }

const char* precision_name(Precision p) { return p == Precision::Bfloat16 ? "bfloat16" : "float32"; }

Precision parse_precision(const std::string& name) {
  if (name == "float32") return Precision::Float32;
  if (name == "bfloat16") return Precision::Bfloat16;
  throw std::runtime_error("matmul_precision: unknown precision " + name);
}

PrecisionScope::PrecisionScope(Precision p) : saved_(t_override) { t_override = p; }

// Writes the override of whichever thread runs it, so a guard must be destroyed on the thread that
// created it.
PrecisionScope::~PrecisionScope() { t_override = saved_; }

const char* bf16_kernel_family() { return detail::bf16_isa_name(detail::gemm_bf16_isa()); }

}  // namespace corvane
