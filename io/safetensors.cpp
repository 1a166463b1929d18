#include "io/safetensors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {
namespace {

using json = nlohmann::json;

constexpr std::uint64_t kMaxHeaderBytes = 64ull << 20;
constexpr std::size_t kPrefixLen = 12;  // "transformer."

// A symlinked target is replaced at its destination, as writing through the link would.
std::string rename_target(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// A file being written beside its target; removed unless it was renamed over the target.
class SiblingFile {
 public:
  explicit SiblingFile(const std::string& target) {
    static std::atomic<std::uint64_t> counter{0};
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    for (int attempt = 0; attempt < 64 && fd_ < 0; ++attempt) {
      name_ = dir + ".safetensors-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
      fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) name_.clear();
    struct stat st;
    if (fd_ >= 0 && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      (void)::fchmod(fd_, st.st_mode & 07777);  // keep an existing file's permissions
  }
  ~SiblingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  SiblingFile(const SiblingFile&) = delete;
  SiblingFile& operator=(const SiblingFile&) = delete;

  bool opened() const { return fd_ >= 0; }

  bool write(const void* data, std::uint64_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n < (1u << 30) ? n : (1u << 30));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::uint64_t>(w);
    }
    return true;
  }

  // Flushes and closes; true when everything reached the file.
  bool finish() {
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
  }

  bool rename_over(const std::string& target) {
    if (::rename(name_.c_str(), target.c_str()) != 0) return false;
    name_.clear();
    return true;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Nesting beyond this depth is refused before the JSON tree is built: a header of nothing but
// brackets would otherwise cost tens of bytes of tree per byte of text. Real headers nest 3 deep.
constexpr int kMaxHeaderDepth = 128;

// Scans the text up to its first zero byte (where the parser stops), skipping string contents.
void check_header_depth(const std::string& text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxHeaderDepth)
        throw std::runtime_error("safetensors: header nested deeper than " + std::to_string(kMaxHeaderDepth) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

// A tensor the header announces, checked and waiting to be read.
struct PlannedTensor {
  std::string name;
  std::uint64_t rows, cols, begin;
};

// nlohmann converts a float to an unsigned integer with a plain cast, undefined outside
// (-1, 2^64); such entries are refused before the conversion.
std::vector<std::uint64_t> unsigned_list(const json& entry, const char* field, const std::string& name) {
  const json& list = entry.at(field);
  if (list.is_array())
    for (const json& e : list)
      if (e.is_number_float()) {
        const double v = e.get<double>();
        if (!(v > -1.0 && v < 18446744073709551616.0))
          throw std::runtime_error(std::string("safetensors: ") + field + " entry out of range at " + name);
      }
  return list.get<std::vector<std::uint64_t>>();
}

// Size of a seekable file, with the read position back at 0; none for pipes and the like.
std::optional<std::uint64_t> file_size(std::ifstream& in) {
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.clear();
  in.seekg(0);
  in.clear();
  if (end < 0) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

}  // namespace

void save_safetensors(const std::string& path, const StateDict& tensors) {
  json header = json::object();
  std::uint64_t offset = 0;
  for (const auto& [name, m] : tensors) {
    const std::uint64_t bytes = m.rows() * m.cols() * sizeof(float);
    json entry = json::object();
    entry["data_offsets"] = json::array({offset, offset + bytes});
    entry["dtype"] = "F32";
    entry["shape"] = json::array({m.rows(), m.cols()});
    header[name] = std::move(entry);
    offset += bytes;
  }
  std::string text = header.dump();  // compact; names with invalid UTF-8 raise type_error 316
  text.append((8 - text.size() % 8) % 8, ' ');

  if (path.find('\0') != std::string::npos) throw std::runtime_error("safetensors: cannot write " + path);
  const std::string target = rename_target(path);
  SiblingFile file(target);
  if (!file.opened()) throw std::runtime_error("safetensors: cannot write " + path);
  unsigned char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(text.size()) >> (8 * i));
  bool ok = file.write(len, 8) && file.write(text.data(), text.size());
  for (const auto& [name, m] : tensors) {
    if (!ok) break;
    ok = file.write(m.data(), m.rows() * m.cols() * sizeof(float));
  }
  if (!file.finish() || !ok) throw std::runtime_error("safetensors: write failed " + path);
  if (!file.rename_over(target)) throw std::runtime_error("safetensors: cannot write " + path);
}

StateDict load_safetensors(const std::string& path, std::map<std::string, std::string>* notes) {
  std::ifstream in;
  if (path.find('\0') == std::string::npos) in.open(path, std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("safetensors: cannot open " + path);

  const std::optional<std::uint64_t> size = file_size(in);
  unsigned char len[8];
  in.read(reinterpret_cast<char*>(len), 8);
  std::uint64_t header_len = 0;
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | len[i];
  if (!in || header_len < 1 || header_len > kMaxHeaderBytes)
    throw std::runtime_error("safetensors: implausible header length");

  // The text ends at the first zero byte and bytes announced past the end of the file read as
  // zeros, so the buffer need not be longer than the file.
  const std::uint64_t data_start = 8 + header_len;
  std::string text(size && *size - 8 < header_len ? *size - 8 : header_len, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  in.clear();
  check_header_depth(text);
  const json header = json::parse(text.c_str());

  // Every entry is checked before anything is allocated. Tensor bytes must lie inside the file (an
  // unknown size fails every read, as seeking would). Tensors may overlap, but together they may
  // claim at most twice the data area, so a header naming one large block many times cannot
  // multiply what the file costs to read.
  const std::uint64_t data_bytes = size && *size > data_start ? *size - data_start : 0;
  const std::uint64_t claimable = 2 * data_bytes;  // a file size is below 2^63
  std::vector<PlannedTensor> planned;
  std::set<std::string> names;
  std::uint64_t claimed = 0;
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& key = it.key();  // invalid_iterator 207 unless the header is an object
    if (key == "__metadata__") continue;
    const std::string name = key.starts_with("transformer.") ? key.substr(kPrefixLen) : key;
    const json& entry = it.value();
    const std::vector<std::uint64_t> shape = unsigned_list(entry, "shape", name);
    const std::vector<std::uint64_t> offsets = unsigned_list(entry, "data_offsets", name);
    if (shape.size() > 2) {
      if (notes) (*notes)[name] = "rank " + std::to_string(shape.size());
      continue;
    }
    const std::string dtype = entry.at("dtype").get<std::string>();
    if (dtype != "F32")
      throw std::runtime_error("safetensors: " + name + " is " + dtype + "; this loader is F32-only (phase 1c)");

    const std::uint64_t rows = shape.size() == 2 ? shape[0] : 1;
    const std::uint64_t cols = shape.size() == 2 ? shape[1] : shape.size() == 1 ? shape[0] : 1;
    Matrix::check_dimensions(rows, cols);
    const std::uint64_t end = offsets.at(1), begin = offsets.at(0);
    const std::uint64_t bytes = rows * cols * sizeof(float);
    if (begin > end || end - begin != bytes) throw std::runtime_error("safetensors: size mismatch at " + name);
    if (end > data_bytes) throw std::runtime_error("safetensors: short read at " + name);
    if (!names.insert(name).second) continue;  // on a repeated name the first key in byte order wins
    if (bytes > claimable - claimed)
      throw std::runtime_error("safetensors: tensors claim more than twice the bytes of the data area, at " + name);
    claimed += bytes;
    planned.push_back({name, rows, cols, begin});
  }

  StateDict out;
  for (const PlannedTensor& t : planned) {
    Matrix m(t.rows, t.cols, 0.0f);
    in.seekg(static_cast<std::streamoff>(data_start + t.begin));
    in.read(reinterpret_cast<char*>(m.data()), static_cast<std::streamsize>(t.rows * t.cols * sizeof(float)));
    if (!in) throw std::runtime_error("safetensors: short read at " + t.name);
    out.emplace(t.name, std::move(m));
  }
  return out;
}

}  // namespace corvane
