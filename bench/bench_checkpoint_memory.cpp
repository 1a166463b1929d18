// Peak resident memory of one GPT-2 training step (forward, loss, backward), with and without
// checkpoint_blocks. Run once per mode: a process's peak cannot be reset.
//   bench_checkpoint_memory plain|checkpoint
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "autograd/variable.h"
#include "nn/gpt2.h"
#include "ops/normalization.h"

namespace {
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
}  // namespace

int main(int argc, char** argv) {
  const bool use_checkpoint = argc > 1 && std::string(argv[1]) == "checkpoint";
  corvane::nn::GPT2Config cfg;
  cfg.vocab = 256, cfg.n_ctx = 256, cfg.d = 384, cfg.n_layers = 6, cfg.n_heads = 6;
  corvane::nn::GPT2 model(cfg, 0);
  model.checkpoint_blocks = use_checkpoint;
  const std::uint64_t B = 8, T = 256;
  std::vector<std::int32_t> ids(B * T), targets(B * T);
  for (std::uint64_t i = 0; i < B * T; ++i) {
    ids[i] = static_cast<std::int32_t>((i * 7) % 256);
    targets[i] = static_cast<std::int32_t>((i * 7 + 7) % 256);
  }
  const long before = peak_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto loss = corvane::ops::cross_entropy(model.forward(ids, T), targets);
    corvane::backward(loss);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("mode=%s peak_rss_mib=%.1f model_rss_mib=%.1f step_s=%.2f\n", use_checkpoint ? "checkpoint" : "plain",
              peak_rss_kib() / 1024.0, before / 1024.0, secs);
  return 0;
}
