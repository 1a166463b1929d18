// Peak resident memory of one training step of the bench GPT (vocab 256, n_ctx 256, d 384, 6 layers,
// 6 heads; 8 x 256 tokens: zero_grad, forward, cross-entropy, backward, AdamW step), with and without
// checkpoint_blocks. Run once per mode: a process's peak cannot be reset. The figure is the peak less
// the resident memory at start, as bench_train.py measures the Python side after import.
//   bench_checkpoint_memory plain|checkpoint
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "autograd/variable.h"
#include "nn/gpt2.h"
#include "nn/optimizers.h"
#include "ops/normalization.h"

namespace {
long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}
}  // namespace

int main(int argc, char** argv) {
  const bool use_checkpoint = argc > 1 && std::string(argv[1]) == "checkpoint";
  const long base = status_kib("VmRSS");
  corvane::nn::GPT2Config cfg;
  cfg.vocab = 256, cfg.n_ctx = 256, cfg.d = 384, cfg.n_layers = 6, cfg.n_heads = 6;
  corvane::nn::GPT2 model(cfg, 1234);
  model.checkpoint_blocks = use_checkpoint;
  corvane::nn::AdamW opt(model.parameters(), 3e-4f, 0.9f, 0.999f, 1e-8f, 0.01f);
  const std::uint64_t B = 8, T = 256;
  std::vector<std::int32_t> ids(B * T), targets(B * T);
  for (std::uint64_t i = 0; i < B * T; ++i) {
    ids[i] = static_cast<std::int32_t>((i * 7) % 256);
    targets[i] = static_cast<std::int32_t>((i * 7 + 7) % 256);
  }
  const auto t0 = std::chrono::steady_clock::now();
  {
    opt.zero_grad();
    auto loss = corvane::ops::cross_entropy(model.forward(ids, T), targets);
    corvane::backward(loss);
    opt.step();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("mode=%s peak_rss_mib=%.1f step_s=%.2f\n", use_checkpoint ? "checkpoint" : "plain",
              (status_kib("VmHWM") - base) / 1024.0, secs);
  return 0;
}
