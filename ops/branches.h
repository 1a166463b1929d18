// A pre-norm block's two residual branches, each as one node, for training with bfloat16 products.
// Their nodes keep less than the separate operations would: the layer-norm output and the GELU output
// are recomputed by the backward, and the values that feed only products (q|k|v, the heads' result)
// are kept rounded to bfloat16, the form those products read. Parameters, gradients and all
// element-wise and row work stay float32.
#pragma once

#include <cstdint>

#include "autograd/variable.h"

namespace corvane::ops {

// A layer norm's gain and shift, and its eps.
struct NormParams {
  VarPtr weight, bias;
  float eps;
};

// A projection x·weight + bias.
struct LinearParams {
  VarPtr weight, bias;
};

// x + proj(gelu(fc(layernorm(x)))), products in bfloat16. Parents: x, then the parameters in the
// order of the arguments.
VarPtr mlp_branch_bf16(const VarPtr& x, const NormParams& ln, const LinearParams& fc, const LinearParams& proj);

// x + proj(heads(qkv(layernorm(x)))), heads as fused_attention_heads(·, n_heads, scale, seq_len,
// causal), products in bfloat16. Parents: x, then the parameters in the order of the arguments.
VarPtr attention_branch_bf16(const VarPtr& x, const NormParams& ln, const LinearParams& qkv, std::uint64_t n_heads,
                             float scale, std::uint64_t seq_len, bool causal, const LinearParams& proj);

}  // namespace corvane::ops
