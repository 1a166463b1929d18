// A Variable's bfloat16 packed copies (see Variable::bf16_packed).
#include "autograd/variable.h"

namespace corvane {

// The returned reference is backed by the orientation's slot, so don't keep it across
// invalidate_cache().
const Bf16PackedB& Variable::bf16_packed(bool transposed) {
  std::shared_ptr<const Bf16PackedB>& slot = bf16_cache_[transposed ? 1 : 0];
  if (!slot) {
    device::materialize(value);
    // A 2 x 5 value gives K=5, N=2 when transposed; the row stride passed on stays 5.
    const std::uint64_t K = transposed ? value.cols() : value.rows();
    const std::uint64_t N = transposed ? value.rows() : value.cols();
    slot = pack_b_bf16(transposed, K, N, value.data(), value.cols());
  }
  return *slot;
}

void Variable::invalidate_cache() {
  bf16_cache_[0].reset();
  bf16_cache_[1].reset();
}

std::uint64_t Variable::cache_bytes() const {
  std::uint64_t bytes = 0;
  // An unfilled slot adds nothing, so the total is 0 right after invalidate_cache().
  for (const auto& slot : bf16_cache_)
    if (slot) bytes += slot->bytes();
  return bytes;
}

}  // namespace corvane
