// Generates bytes from a checkpoint of train_gpt2 through the key/value cache.
//
//   generate DIR [--prompt TEXT] [--tokens N] [--temperature T] [--top-k K] [--seed S] [--ids]
//
// The prompt runs through the model once (KVCache::prefill); each new byte then costs one position
// (KVCache::step). Temperature 0 picks the likeliest byte (greedy); otherwise the next byte is drawn
// from softmax(logits / T) over the K likeliest bytes (K = 0: all). The same seed gives the same bytes.
// Prints the prompt and its continuation; with --ids, the continuation's ids, one line, space-separated.
#include <corvane/corvane.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace cv = corvane;
namespace fs = std::filesystem;

namespace {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The model configuration from the checkpoint's state.txt ("key value" lines).
cv::nn::GPT2Config read_config(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw UsageError("cannot read " + path.string());
  std::map<std::string, std::string> kv;
  for (std::string key, value; in >> key >> value;) kv[key] = value;
  const auto field = [&](const char* key) -> std::uint64_t {
    const std::string& v = kv[key];
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 18)
      throw UsageError(path.string() + ": bad or missing " + key);
    return std::stoull(v);
  };
  return {field("vocab"), field("n_ctx"), field("d"), field("n_layers"), field("n_heads")};
}

// The next id from a [1, vocab] row of logits.
std::int32_t pick(const Matrix& logits, double temperature, std::uint64_t top_k, std::mt19937_64& rng) {
  const std::uint64_t n = logits.cols();
  if (temperature == 0)
    return static_cast<std::int32_t>(std::max_element(logits.data(), logits.data() + n) - logits.data());
  std::vector<double> z(logits.data(), logits.data() + n);
  for (double& v : z) v /= temperature;
  if (top_k > 0 && top_k < n) {  // keep the top_k largest (ties at the threshold stay)
    std::vector<double> sorted = z;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(top_k - 1), sorted.end(),
                     std::greater<>());
    const double threshold = sorted[top_k - 1];
    for (double& v : z)
      if (v < threshold) v = -std::numeric_limits<double>::infinity();
  }
  const double m = *std::max_element(z.begin(), z.end());
  double total = 0;
  for (double& v : z) total += (v = std::exp(v - m));
  double u = std::uniform_real_distribution<double>(0, total)(rng);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (u < z[i]) return static_cast<std::int32_t>(i);
    u -= z[i];
  }
  return static_cast<std::int32_t>(std::max_element(z.begin(), z.end()) - z.begin());  // rounding at the end
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty())
    throw UsageError("usage: generate DIR [--prompt TEXT] [--tokens N] [--temperature T] [--top-k K] [--seed S] [--ids]");
  const fs::path dir = args[0];
  std::string prompt = "Matrix ";
  long long tokens = 200, top_k = 0, seed = 0;
  double temperature = 0.8;
  bool print_ids = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--ids") {
      print_ids = true;
      continue;
    }
    if (i + 1 == args.size()) throw UsageError(a + " needs a value");
    const std::string& v = args[++i];
    std::size_t used = v.size();
    try {
      if (a == "--prompt") prompt = v;
      else if (a == "--tokens") tokens = std::stoll(v, &used);
      else if (a == "--top-k") top_k = std::stoll(v, &used);
      else if (a == "--seed") seed = std::stoll(v, &used);
      else if (a == "--temperature") temperature = std::stod(v, &used);
      else throw UsageError("unknown option " + a);
    } catch (const std::logic_error&) {  // std::stoll and std::stod: no number, or out of range
      used = 0;
    }
    if (used != v.size()) throw UsageError(a + ": not a number: " + v);
  }
  if (prompt.empty()) throw UsageError("--prompt must not be empty");
  if (tokens < 0 || top_k < 0 || seed < 0) throw UsageError("--tokens, --top-k and --seed must be >= 0");
  if (!(temperature >= 0) || std::isinf(temperature)) throw UsageError("--temperature must be a finite number >= 0");

  auto model = std::make_shared<cv::nn::GPT2>(read_config(dir / "state.txt"), /*seed=*/0);
  model->load_state_dict(cv::load_safetensors((dir / "model.safetensors").string()));
  model->set_training(false);

  cv::nn::KVCache cache(model);
  std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
  std::vector<std::int32_t> ids;
  for (unsigned char c : prompt) ids.push_back(c);
  std::vector<std::int32_t> generated;
  if (tokens > 0) {
    Matrix logits = cache.prefill(ids);
    for (long long n = 0; n < tokens; ++n) {
      generated.push_back(pick(logits, temperature, static_cast<std::uint64_t>(top_k), rng));
      if (n + 1 < tokens) logits = cache.step(generated.back());
    }
  }
  if (print_ids) {
    for (std::size_t i = 0; i < generated.size(); ++i) std::printf(i ? " %d" : "%d", generated[i]);
    std::printf("\n");
  } else {
    std::string text = prompt;
    for (std::int32_t id : generated) text.push_back(static_cast<char>(id));
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "generate: error: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "generate: error: %s\n", e.what());
    return 1;
  }
}
