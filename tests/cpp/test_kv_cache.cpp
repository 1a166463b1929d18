#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "nn/kv_cache.h"
#include "op_check.h"

using corvane::NoGrad;
using corvane::nn::GPT2;
using corvane::nn::GPT2Config;
using corvane::nn::KVCache;

namespace {

using op_check::runtime_error_of;

// vocab 23, n_ctx 8, d 16.
std::shared_ptr<GPT2> tiny_model(std::uint64_t n_layers = 2, std::uint64_t n_heads = 4) {
  GPT2Config c;
  c.vocab = 23;
  c.n_ctx = 8;
  c.d = 16;
  c.n_layers = n_layers;
  c.n_heads = n_heads;
  return std::make_shared<GPT2>(c, 5);
}

// Last row of the full forward over the last n_ctx ids of seq[0, t).
std::vector<float> full_forward_last(const GPT2& m, const std::vector<std::int32_t>& seq, std::size_t t) {
  NoGrad no_grad;
  const std::size_t from = t > m.config.n_ctx ? t - m.config.n_ctx : 0;
  const std::vector<std::int32_t> window(seq.begin() + static_cast<std::ptrdiff_t>(from),
                                         seq.begin() + static_cast<std::ptrdiff_t>(t));
  const corvane::VarPtr logits = m.forward(window, 0);
  const Matrix& y = logits->value;
  return {y.data() + (y.rows() - 1) * y.cols(), y.data() + y.rows() * y.cols()};
}

}  // namespace

// Prefill of 3, then steps to three times the context: within it each step adds one cached row; past it
// the window slides and is recomputed. Every result is the full forward's over the same window. Without
// blocks, n_heads is never checked, so a model with none and n_heads 0 is valid and must not divide by it.
TEST(KVCache, EveryStepGivesTheFullForwardOverTheWindow) {
  struct Case {
    std::uint64_t n_layers, n_heads;
  };
  for (const Case& c : {Case{2, 4}, Case{0, 0}}) {
    SCOPED_TRACE(testing::Message() << "n_layers=" << c.n_layers << " n_heads=" << c.n_heads);
    const auto model = tiny_model(c.n_layers, c.n_heads);
    KVCache cache(model);
    EXPECT_EQ(cache.cache_floats(), 2u * c.n_layers * 8u * 16u);
    std::vector<std::int32_t> seq;
    for (std::int32_t i = 0; i < 24; ++i) seq.push_back((i * 7 + 3) % 23);
    Matrix logits = cache.prefill({seq.begin(), seq.begin() + 3});
    for (std::size_t t = 3; t < seq.size(); ++t) {
      const std::vector<float> ref = full_forward_last(*model, seq, t);
      ASSERT_EQ(logits.cols(), ref.size());
      for (std::size_t j = 0; j < ref.size(); ++j) EXPECT_NEAR(logits.data()[j], ref[j], 1e-5f) << "t=" << t;
      logits = cache.step(seq[t]);
      EXPECT_EQ(cache.length(), std::min<std::size_t>(t + 1, 8));
    }
  }
}

TEST(KVCache, RefusesBadUseWithItsMessages) {
  KVCache cache(tiny_model());
  EXPECT_EQ(runtime_error_of([&] { cache.step(1); }), "KVCache: step needs a prefill first");
  EXPECT_EQ(runtime_error_of([&] { cache.prefill({}); }), "KVCache: prefill needs at least one id");
  EXPECT_EQ(runtime_error_of([&] { cache.prefill({1, 23}); }), "KVCache: id out of range");
  EXPECT_EQ(runtime_error_of([] { KVCache none(nullptr); }), "KVCache: no model");
}
