// libFuzzer target: Matrix::load and Vector::load on an arbitrary byte stream. The first byte picks
// the record kind; records are read until the stream is used up or a load throws. A record that
// loads must save back to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

#include "core/matrix.h"
#include "core/vector.h"

namespace {

template <class Record>
void load_all(const std::string& bytes) {
  std::istringstream in(bytes);
  while (in.peek() != std::char_traits<char>::eof()) {
    const std::streamoff start = in.tellg();
    Record r = Record::load(in);
    const std::streamoff end = in.tellg();
    std::ostringstream out;
    r.save(out);
    if (out.str() != bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)))
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] & 1)
      load_all<Vector>(bytes);
    else
      load_all<Matrix>(bytes);
  } catch (const std::exception&) {
  }
  return 0;
}
