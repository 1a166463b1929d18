// Raw binary records of Matrix and Vector (host byte order, no header).
#include <algorithm>
#include <cstdint>
#include <istream>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/vector.h"

namespace {

// Data is read in pieces of this many floats: a count that the stream cannot back makes the
// read fail before the allocation grows much beyond the bytes actually present.
constexpr std::uint64_t kReadChunk = std::uint64_t{1} << 20;

std::uint64_t read_count(std::istream& in, const char* what) {
  std::uint64_t n = 0;
  in.read(reinterpret_cast<char*>(&n), sizeof n);
  if (in.gcount() != static_cast<std::streamsize>(sizeof n))
    throw std::runtime_error(std::string(what) + ": stream ended before the record's counts");
  return n;
}

template <class Storage>
Storage read_floats(std::istream& in, std::uint64_t n, const char* what) {
  Storage out;
  for (std::uint64_t done = 0; done < n;) {
    const std::uint64_t step = std::min(kReadChunk, n - done);
    out.resize(done + step);
    const auto bytes = static_cast<std::streamsize>(step * sizeof(float));
    in.read(reinterpret_cast<char*>(out.data() + done), bytes);
    if (in.gcount() != bytes) throw std::runtime_error(std::string(what) + ": stream ended inside the record's data");
    done += step;
  }
  return out;
}

}  // namespace

void Matrix::save(std::ostream& out) const {
  const std::uint64_t r = rows(), c = cols();
  out.write(reinterpret_cast<const char*>(&r), sizeof r);
  out.write(reinterpret_cast<const char*>(&c), sizeof c);
  out.write(reinterpret_cast<const char*>(data()), static_cast<std::streamsize>(size() * sizeof(float)));
}

Matrix Matrix::load(std::istream& in) {
  const std::uint64_t r = read_count(in, "Matrix::load");
  const std::uint64_t c = read_count(in, "Matrix::load");
  // Zero or oversized counts raise the filling constructor's errors before anything is read.
  check_dimensions(r, c);
  Matrix m;
  try {
    m.data_ = read_floats<Storage>(in, r * c, "Matrix::load");
  } catch (const std::bad_alloc& e) {
    throw std::runtime_error(std::string("Failed to allocate memory for matrix: ") + e.what());
  }
  m.rows_ = r;
  m.cols_ = c;
  return m;
}

void Vector::save(std::ostream& out) const {
  const std::uint64_t n = size();
  out.write(reinterpret_cast<const char*>(&n), sizeof n);
  out.write(reinterpret_cast<const char*>(data()), static_cast<std::streamsize>(n * sizeof(float)));
}

Vector Vector::load(std::istream& in) {
  const std::uint64_t n = read_count(in, "Vector::load");
  Vector v;
  v.data_ = read_floats<std::vector<float>>(in, n, "Vector::load");
  v.size_ = n;
  return v;
}
