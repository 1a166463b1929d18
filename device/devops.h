// Per-operation device kernels. Each returns true when it did the work on the device; in the
// host-only build each declines (false) and leaves its outputs untouched, so callers run host code.
#pragma once

#include <cstdint>
#include <vector>

#include "core/matrix.h"

namespace corvane::device::devops {

// Answers each request for a device kernel with a refusal: the functions returning bool give false
// and touch none of their arguments. A caller, for instance through device::offer, takes false as
// the signal to run its host kernel on the same, still unmodified inputs and outputs. The
// optimizer-state helpers follow the same pattern, handing out a null pointer and copying nothing.
inline bool add(const Matrix&, const Matrix&, Matrix&) { return false; }
inline bool sub(const Matrix&, const Matrix&, Matrix&) { return false; }
inline bool mul(const Matrix&, const Matrix&, Matrix&) { return false; }
inline bool scale(const Matrix&, float, Matrix&) { return false; }
inline bool axpy(Matrix&, float, const Matrix&) { return false; }
inline bool fill(Matrix&, float) { return false; }

inline bool sigmoid_fwd(const Matrix&, Matrix&) { return false; }
inline bool gelu_fwd(const Matrix&, Matrix&) { return false; }
inline bool softmax_fwd(const Matrix&, Matrix&) { return false; }
inline bool sigmoid_bwd(const Matrix&, const Matrix&, Matrix&) { return false; }
inline bool gelu_bwd(const Matrix&, const Matrix&, Matrix&) { return false; }
inline bool softmax_bwd(const Matrix&, const Matrix&, Matrix&) { return false; }

// The matrix is both input and output. Because a refusal leaves it unmodified, the host kernel can
// still start from the original scores.
inline bool attn_masked_softmax(Matrix&, float, std::uint64_t, bool) { return false; }
inline bool swa_masked_softmax(Matrix&, float, std::uint64_t, std::uint64_t, std::uint64_t) { return false; }
inline bool attn_softmax_bwd_inplace(Matrix&, const Matrix&, float) { return false; }

inline bool embed_gather(const Matrix&, const std::int32_t*, std::uint64_t, Matrix&) { return false; }
// The loss comes back through the float reference, which is not set on refusal, so it must not be
// read after false.
inline bool ce_fwd(const Matrix&, const std::int32_t*, Matrix&, float&) { return false; }
inline bool ce_bwd(const Matrix&, const std::int32_t*, float, Matrix&) { return false; }

inline bool layernorm_fwd(const Matrix&, const Matrix&, const Matrix&, float, Matrix&, std::vector<float>&,
                          std::vector<float>&) {
  return false;
}
// The output pointers are not dereferenced, and no gradient is written through them.
inline bool layernorm_bwd(const Matrix&, const Matrix&, const std::vector<float>&, const std::vector<float>&,
                          const Matrix&, bool, Matrix*, Matrix*, bool, Matrix*) {
  return false;
}
inline bool rmsnorm_fwd(const Matrix&, const Matrix&, float, Matrix&, std::vector<float>&) { return false; }
inline bool rmsnorm_bwd(const Matrix&, const Matrix&, const std::vector<float>&, const Matrix&, bool, Matrix*, bool,
                        Matrix*) {
  return false;
}

inline bool adamw_step(Matrix&, const Matrix&, Matrix&, Matrix&, float, float, float, float, float, float, float) {
  return false;
}
inline bool sgd_step(Matrix&, const Matrix&, Matrix*, float, float) { return false; }
// Takes its state as raw float pointers where adamw_step takes matrices; neither form advances
// anything when it returns false.
inline bool adamw_step_dev(Matrix&, const Matrix&, float*, float*, float, float, float, float, float, float, float) {
  return false;
}
inline bool sgd_step_dev(Matrix&, const Matrix&, float*, float, float) { return false; }

// Null means that no device state exists, which leaves opt_state_free nothing to release.
inline float* opt_state_new(std::uint64_t) { return nullptr; }
inline void opt_state_free(float*) {}
// Leaves the destination as it was, so a caller cannot count on it being filled.
inline void opt_state_download(float*, const float*, std::uint64_t) {}
inline void opt_state_upload(float*, const float*, std::uint64_t) {}

}  // namespace corvane::device::devops
