// libFuzzer target: load_safetensors on arbitrary file contents. Every outcome must be a loaded map
// or a C++ exception; anything else (a sanitizer report, a crash, a hang) is a finding. A loaded
// tensor can never hold more bytes than the file has.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <string>

#include "io/safetensors.h"

namespace {

const std::string& scratch_path() {
  static const std::string path = "/tmp/corvane-fuzz-" + std::to_string(::getpid()) + ".safetensors";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(scratch_path().c_str(), "wb");
  if (f == nullptr) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) return 0;
  std::map<std::string, std::string> notes;
  try {
    const corvane::StateDict out = corvane::load_safetensors(scratch_path(), &notes);
    for (const auto& [name, m] : out)
      if (m.size() * sizeof(float) > size) __builtin_trap();
  } catch (const std::exception&) {
  }
  return 0;
}
