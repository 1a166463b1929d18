// The precision of the products the operations take: float32 (the default, bit for bit the float32
// kernels) or bfloat16 (operands rounded to bfloat16, float32 sums; see core/gemm_bf16.h). A
// process-wide default with a thread-local override; an operation reads its thread's setting once.
#pragma once

#include <optional>
#include <string>

namespace corvane {

enum class Precision { Float32, Bfloat16 };

// The calling thread's setting: its override if it has one, else the process-wide default.
Precision matmul_precision();
// Sets the process-wide default (threads without an override follow it).
void set_matmul_precision(Precision p);

// "float32" or "bfloat16".
const char* precision_name(Precision p);
// The precision of that name; runtime error "matmul_precision: unknown precision " + name otherwise.
Precision parse_precision(const std::string& name);

// Scope guard: the calling thread's override set to p inside, the previous override (or none)
// restored on exit.
class PrecisionScope {
 public:
  explicit PrecisionScope(Precision p);
  ~PrecisionScope();
  PrecisionScope(const PrecisionScope&) = delete;
  PrecisionScope& operator=(const PrecisionScope&) = delete;

 private:
  std::optional<Precision> saved_;
};

// The name of the kernel family that serves bfloat16 products: "amx", "avx512_bf16" or "portable".
const char* bf16_kernel_family();

}  // namespace corvane
