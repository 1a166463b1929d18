// Pre-norm transformer Block and the GPT-2 style language model built from it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nn/attention_layers.h"
#include "nn/layers.h"

namespace corvane::nn {

struct GPT2Config {
  std::uint64_t vocab = 50257;
  std::uint64_t n_ctx = 1024;
  std::uint64_t d = 768;
  std::uint64_t n_layers = 12;
  std::uint64_t n_heads = 12;
};

// x + attn(ln_1(x)), then + mlp(ln_2(·)).
class Block : public Module {
 public:
  Block(std::uint64_t d, std::uint64_t n_heads, std::uint32_t seed);
  VarPtr forward(const VarPtr& x, std::uint64_t T) const;

  std::shared_ptr<LayerNorm> ln_1;
  std::shared_ptr<LayerNorm> ln_2;
  std::shared_ptr<CausalSelfAttention> attn;
  std::shared_ptr<MLP> mlp;
};

class GPT2 : public Module {
 public:
  GPT2(const GPT2Config& config, std::uint32_t seed);
  // ids: B sequences of seq_len tokens stacked (seq_len = 0: one sequence) -> logits [ids, vocab].
  VarPtr forward(const std::vector<std::int32_t>& ids, std::uint64_t seq_len) const;

  GPT2Config config;
  // Recompute each block's activations in the backward pass instead of keeping them.
  bool checkpoint_blocks = false;
  std::shared_ptr<Embedding> wte;
  std::shared_ptr<Embedding> wpe;
  std::vector<std::shared_ptr<Block>> blocks;
  std::shared_ptr<LayerNorm> ln_f;
};

}  // namespace corvane::nn
