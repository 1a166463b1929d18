// Incremental decoding of one GPT2 sequence: the keys and values of every position seen so far are
// kept per layer, so each new token costs one row through the model instead of the whole context.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/matrix.h"
#include "nn/gpt2.h"

namespace corvane::nn {

// Reads the model's parameters (never copies them) and records no graph. Memory: keys and values of
// n_ctx positions for every layer, 2 · n_layers · n_ctx · d floats, allocated once.
//
// The logits of a call are those of GPT2::forward over the window of the last min(length, n_ctx) ids
// (positions 0, 1, ... from the window's first id), at its last position. While the sequence fits the
// context each call runs only its new ids; once it is longer, every window starts at a new id, so all
// positions shift: step then recomputes the whole window (the last n_ctx ids) from scratch.
class KVCache {
 public:
  explicit KVCache(std::shared_ptr<const GPT2> model);

  // Forgets what was cached and runs ids (at least one; only the last n_ctx are kept) -> logits [1, vocab].
  Matrix prefill(const std::vector<std::int32_t>& ids);
  // Appends one id -> logits [1, vocab] of the next one. Needs a prefill first.
  Matrix step(std::int32_t id);

  const GPT2Config& config() const { return model_->config; }
  // Ids in the window (at most n_ctx).
  std::uint64_t length() const { return window_.size(); }
  // Floats held for keys and values.
  std::uint64_t cache_floats() const { return keys_.size() + values_.size(); }

 private:
  // Runs ids at positions length() .. length() + size - 1, appending to the cache -> logits of the last.
  Matrix extend(const std::vector<std::int32_t>& ids);
  // Attention of the rows of qkv [n, 3d] (new positions p0 .. p0+n-1) over the cached keys and values of
  // layer l, which already hold the new rows, scores scaled by scale -> [n, d].
  Matrix attend_cached(const Matrix& qkv, std::uint64_t layer, std::uint64_t p0, float scale) const;
  void check_ids(const std::vector<std::int32_t>& ids) const;
  float* layer_keys(std::uint64_t layer) { return keys_.data() + layer * model_->config.n_ctx * model_->config.d; }
  float* layer_values(std::uint64_t layer) {
    return values_.data() + layer * model_->config.n_ctx * model_->config.d;
  }

  std::shared_ptr<const GPT2> model_;
  // [n_layers][n_ctx][d]: row p holds position p, heads side by side; rows past length() are never read,
  // so they are left uninitialised.
  std::vector<float, corvane::detail::UninitAllocator<float>> keys_, values_;
  std::vector<std::int32_t> window_;  // the ids whose keys and values are cached, in position order
};

}  // namespace corvane::nn
