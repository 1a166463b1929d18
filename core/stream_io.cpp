// Raw binary records of Matrix and Vector (host byte order, no header).
#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "core/matrix.h"
#include "core/vector.h"

namespace {

std::uint64_t read_count(std::istream& in, const char* what) {
  std::uint64_t n = 0;
  in.read(reinterpret_cast<char*>(&n), sizeof n);
  if (in.gcount() != static_cast<std::streamsize>(sizeof n))
    throw std::runtime_error(std::string(what) + ": stream ended before the record's counts");
  return n;
}

void read_floats(std::istream& in, float* dst, std::uint64_t n, const char* what) {
  const std::streamsize bytes = static_cast<std::streamsize>(n * sizeof(float));
  in.read(reinterpret_cast<char*>(dst), bytes);
  if (in.gcount() != bytes) throw std::runtime_error(std::string(what) + ": stream ended inside the record's data");
}

// A count the stream cannot hold is refused before it sizes an allocation.
void require_remaining(std::istream& in, std::uint64_t n, const char* what) {
  const auto here = in.tellg();
  if (here == std::streampos(-1)) return;  // not seekable: the read itself checks
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  in.seekg(here);
  if (end != std::streampos(-1) && static_cast<std::uint64_t>(end - here) / sizeof(float) < n)
    throw std::runtime_error(std::string(what) + ": stream ended inside the record's data");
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
  if (r != 0 && c != 0 && r <= Matrix::kMaxElements / c)  // else the constructor reports it
    require_remaining(in, r * c, "Matrix::load");
  Matrix m(r, c, 0.0f);
  read_floats(in, m.data(), m.size(), "Matrix::load");
  return m;
}

void Vector::save(std::ostream& out) const {
  const std::uint64_t n = size();
  out.write(reinterpret_cast<const char*>(&n), sizeof n);
  out.write(reinterpret_cast<const char*>(data()), static_cast<std::streamsize>(n * sizeof(float)));
}

Vector Vector::load(std::istream& in) {
  const std::uint64_t n = read_count(in, "Vector::load");
  require_remaining(in, n, "Vector::load");
  Vector v(n, 0.0f);
  read_floats(in, v.data(), n, "Vector::load");
  return v;
}
