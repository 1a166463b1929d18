// Trains a small byte-level GPT-2 on a text file, checkpoints it as safetensors and resumes from it.
//
//   train_gpt2 TEXT DIR [--steps N] [--optimizer adamw|muon] [--stop-at K] [--logits FILE]
//   train_gpt2 TEXT DIR --resume [--stop-at K] [--logits FILE]
//
// One token per byte (vocabulary 256). Step s (from 1) trains on kBatch sequences of kSeqLen bytes, the
// b-th starting at byte ((s - 1) * kBatch + b) * kSeqLen modulo (size - kSeqLen), each predicting the
// byte after every position. A step: zero the gradients, forward, cross-entropy, backward, clip the
// gradient norm to 1, advance the cosine schedule (kWarmup warm-up steps, down to kMinLr at the last
// step), update. AdamW updates every parameter; with --optimizer muon, Muon updates the hidden matrices
// (the blocks' two-dimensional weights) and AdamW the embeddings, gains and biases.
//
// DIR receives model.safetensors (the model's state dict), optimizer.safetensors (AdamW's moments under
// "adamw", Muon's buffers under "muon") and state.txt (configuration, optimizer, steps done and of the
// whole run). --stop-at K ends the run after step K as an interruption would; --resume continues it, and
// the resumed losses equal those of an uninterrupted run. --logits FILE writes the logits of the first
// n_ctx bytes of TEXT (one sequence) to FILE as safetensors, under "logits".
#include <corvane/corvane.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace cv = corvane;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBatch = 4;
constexpr std::uint64_t kSeqLen = 64;
constexpr float kLr = 1e-3f;
constexpr float kWeightDecay = 0.01f;
constexpr float kMuonLr = 0.02f;
constexpr double kMinLr = 1e-4;
constexpr std::uint64_t kWarmup = 10;
constexpr float kClip = 1.0f;

// A user's mistake: reported as "train_gpt2: error: ..." with exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::uint64_t parse_count(const std::string& what, const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18)
    throw UsageError(what + " must be a non-negative integer, got '" + text + "'");
  return std::stoull(text);
}

struct RunState {
  cv::nn::GPT2Config config{256, kSeqLen, 64, 2, 4};
  std::string optimizer = "muon";
  std::uint64_t total_steps = 200;
  std::uint64_t steps_done = 0;
  std::int64_t adamw_t = 0;
};

void write_state(const fs::path& path, const RunState& s) {
  std::ofstream out(path);
  out << "format corvane-example-gpt2\n"
      << "vocab " << s.config.vocab << "\nn_ctx " << s.config.n_ctx << "\nd " << s.config.d << "\nn_layers "
      << s.config.n_layers << "\nn_heads " << s.config.n_heads << "\noptimizer " << s.optimizer
      << "\ntotal_steps " << s.total_steps << "\nsteps_done " << s.steps_done << "\nadamw_t " << s.adamw_t << "\n";
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

RunState read_state(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw UsageError("no checkpoint to resume: cannot read " + path.string());
  std::map<std::string, std::string> kv;
  for (std::string key, value; in >> key >> value;) kv[key] = value;
  if (kv["format"] != "corvane-example-gpt2") throw UsageError(path.string() + " is not a checkpoint of this program");
  const auto number = [&](const char* key) {
    if (!kv.count(key)) throw UsageError(path.string() + " lacks " + key);
    return parse_count(path.string() + " " + key, kv[key]);
  };
  RunState s;
  s.config = {number("vocab"), number("n_ctx"), number("d"), number("n_layers"), number("n_heads")};
  s.optimizer = kv["optimizer"];
  s.total_steps = number("total_steps");
  s.steps_done = number("steps_done");
  s.adamw_t = static_cast<std::int64_t>(number("adamw_t"));
  return s;
}

// AdamW alone, or Muon for the hidden matrices and AdamW for the rest, each under its cosine schedule
// (Muon's floor scaled like its peak).
class Optimizer {
 public:
  Optimizer(const cv::nn::GPT2& model, bool muon, std::uint64_t total_steps) {
    std::vector<cv::VarPtr> hidden, rest;
    for (const auto& [name, p] : model.named_parameters()) {
      const bool embedding = name.rfind("wte.", 0) == 0 || name.rfind("wpe.", 0) == 0;
      const bool matrix = p->value.rows() >= 2 && p->value.cols() >= 2;
      (muon && matrix && !embedding ? hidden : rest).push_back(p);
    }
    adamw_ = std::make_unique<cv::nn::AdamW>(rest, kLr, 0.9f, 0.999f, 1e-8f, kWeightDecay);
    adamw_schedule_ = std::make_unique<cv::nn::CosineWarmupLR<cv::nn::AdamW>>(*adamw_, kWarmup, total_steps,
                                                                              static_cast<float>(kMinLr));
    if (muon) {
      muon_ = std::make_unique<cv::nn::Muon>(hidden, kMuonLr, 0.95f, true, 5, 1);
      const double ratio = static_cast<double>(muon_->lr) / static_cast<double>(adamw_->lr);
      muon_schedule_ = std::make_unique<cv::nn::CosineWarmupLR<cv::nn::Muon>>(*muon_, kWarmup, total_steps,
                                                                              static_cast<float>(kMinLr * ratio));
    }
  }

  void zero_grad() {
    adamw_->zero_grad();
    if (muon_) muon_->zero_grad();
  }
  // Schedules first: step s runs at the learning rate of step s.
  void step() {
    adamw_schedule_->step();
    adamw_->step();
    if (muon_) {
      muon_schedule_->step();
      muon_->step();
    }
  }

  cv::StateDict state_dict() const {
    cv::StateDict sd = adamw_->state_dict("adamw");
    if (muon_) sd.merge(muon_->state_dict("muon"));
    return sd;
  }
  // The moments and buffers, AdamW's step count and both schedules' positions after steps_done steps.
  void restore(const cv::StateDict& sd, std::uint64_t steps_done, std::int64_t adamw_t) {
    adamw_->load_state_dict(sd, "adamw");
    adamw_->t = adamw_t;
    adamw_schedule_->step_count = steps_done;
    if (muon_) {
      muon_->load_state_dict(sd, "muon");
      muon_schedule_->step_count = steps_done;
    }
  }
  std::int64_t adamw_t() const { return adamw_->t; }

 private:
  std::unique_ptr<cv::nn::AdamW> adamw_;
  std::unique_ptr<cv::nn::Muon> muon_;
  std::unique_ptr<cv::nn::CosineWarmupLR<cv::nn::AdamW>> adamw_schedule_;
  std::unique_ptr<cv::nn::CosineWarmupLR<cv::nn::Muon>> muon_schedule_;
};

// The three files are written into a sibling directory that then replaces dir, so a save that fails
// or is interrupted leaves the previous checkpoint (under dir, or for a moment under its ".old" sibling).
void save_checkpoint(const fs::path& dir, const cv::nn::GPT2& model, const Optimizer& opt, const RunState& state) {
  fs::path target = fs::absolute(dir).lexically_normal();
  if (!target.has_filename()) target = target.parent_path();  // a trailing slash
  const fs::path tmp = target.string() + ".tmp", old = target.string() + ".old";
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  cv::save_safetensors((tmp / "model.safetensors").string(), model.state_dict());
  cv::save_safetensors((tmp / "optimizer.safetensors").string(), opt.state_dict());
  write_state(tmp / "state.txt", state);
  fs::remove_all(old);
  if (fs::exists(target)) fs::rename(target, old);
  fs::rename(tmp, target);
  fs::remove_all(old);
}

// Ids and next-byte targets of step s (from 1), kBatch sequences stacked.
void batch(const std::vector<std::int32_t>& text, std::uint64_t s, std::vector<std::int32_t>& ids,
           std::vector<std::int32_t>& targets) {
  ids.clear();
  targets.clear();
  for (std::uint64_t b = 0; b < kBatch; ++b) {
    const std::uint64_t start = ((s - 1) * kBatch + b) * kSeqLen % (text.size() - kSeqLen);
    ids.insert(ids.end(), text.begin() + start, text.begin() + start + kSeqLen);
    targets.insert(targets.end(), text.begin() + start + 1, text.begin() + start + kSeqLen + 1);
  }
}

std::vector<std::int32_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read " + path);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return {bytes.begin(), bytes.end()};
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) throw UsageError("usage: train_gpt2 TEXT DIR [--steps N] [--optimizer adamw|muon] "
                                        "[--resume] [--stop-at K] [--logits FILE]");
  const std::string text_path = args[0];
  const fs::path dir = args[1];
  RunState state;
  bool resume = false;
  std::uint64_t stop_at = 0;
  std::string logits_path, steps_flag, optimizer_flag;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--resume") {
      resume = true;
      continue;
    }
    if (i + 1 == args.size()) throw UsageError(a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--steps") steps_flag = v;
    else if (a == "--optimizer") optimizer_flag = v;
    else if (a == "--stop-at") stop_at = parse_count(a, v);
    else if (a == "--logits") logits_path = v;
    else throw UsageError("unknown option " + a);
  }
  if (resume && !(steps_flag.empty() && optimizer_flag.empty()))
    throw UsageError("a resumed run keeps the checkpoint's --steps and --optimizer");
  if (!steps_flag.empty()) state.total_steps = parse_count("--steps", steps_flag);
  if (!optimizer_flag.empty()) state.optimizer = optimizer_flag;
  if (resume) state = read_state(dir / "state.txt");
  if (state.optimizer != "adamw" && state.optimizer != "muon") throw UsageError("--optimizer must be adamw or muon");

  const std::vector<std::int32_t> text = read_bytes(text_path);
  if (text.size() <= state.config.n_ctx) throw UsageError(text_path + " must hold more than n_ctx bytes");

  auto model = std::make_shared<cv::nn::GPT2>(state.config, /*seed=*/0);
  Optimizer opt(*model, state.optimizer == "muon", state.total_steps);
  if (resume) {
    model->load_state_dict(cv::load_safetensors((dir / "model.safetensors").string()));
    opt.restore(cv::load_safetensors((dir / "optimizer.safetensors").string()), state.steps_done, state.adamw_t);
    std::printf("resuming %s after step %llu\n", dir.c_str(), static_cast<unsigned long long>(state.steps_done));
  }
  std::printf("%llu parameters, %s, %llu steps\n", static_cast<unsigned long long>(model->parameter_count()),
              state.optimizer.c_str(), static_cast<unsigned long long>(state.total_steps));

  const std::vector<cv::VarPtr> params = model->parameters();
  const std::uint64_t end = stop_at ? std::min(stop_at, state.total_steps) : state.total_steps;
  std::vector<std::int32_t> ids, targets;
  for (std::uint64_t s = state.steps_done + 1; s <= end; ++s) {
    batch(text, s, ids, targets);
    opt.zero_grad();
    const cv::VarPtr loss = cv::ops::cross_entropy(model->forward(ids, kSeqLen), targets);
    cv::backward(loss, /*retain_graph=*/false);
    cv::ops::clip_grad_norm(params, kClip);
    opt.step();
    std::printf("step %llu loss %.9g\n", static_cast<unsigned long long>(s), loss->value(0, 0));
    state.steps_done = s;
  }

  state.adamw_t = opt.adamw_t();
  save_checkpoint(dir, *model, opt, state);
  std::printf("saved %s after step %llu\n", dir.c_str(), static_cast<unsigned long long>(state.steps_done));

  if (!logits_path.empty()) {
    cv::NoGrad no_grad;
    const std::vector<std::int32_t> first(text.begin(), text.begin() + state.config.n_ctx);
    cv::save_safetensors(logits_path, {{"logits", model->forward(first, 0)->value}});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "train_gpt2: error: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "train_gpt2: error: %s\n", e.what());
    return 1;
  }
}
