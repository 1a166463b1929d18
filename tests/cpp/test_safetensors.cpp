/*
 * Checks the safetensors reader and writer through real files in a directory created for each test
 * and removed afterwards. Valid files come from save_safetensors, while write_raw puts
 * hand-written header text and floats on disk so that a test controls every byte the loader sees.
 * Files share one layout: an 8-byte header length, the JSON header, then the data area that
 * data_offsets count from. Failures are checked by exception type or exact message, which also
 * pins down the order in which the loader makes its checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/safetensors.h"
#include "op_check.h"

using corvane::load_safetensors;
using corvane::save_safetensors;
using corvane::StateDict;
namespace fs = std::filesystem;

namespace {

using op_check::runtime_error_of;

class Safetensors : public testing::Test {
 protected:
  // mkdtemp overwrites the six X's in place, so it needs the writable buffer of a non-const
  // string. dir_ is assigned only once the directory exists.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-st-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A file with the given header text (length prefix = its exact size) and data bytes.
  std::string write_raw(const std::string& name, const std::string& header, const std::vector<float>& data) {
    // The prefix is written in the host's byte order. The stream is closed as the function
    // returns, so a caller that loads the returned path sees the complete file.
    const std::string p = path(name);
    std::ofstream out(p, std::ios::binary);
    const std::uint64_t n = header.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << header;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * 4));
    return p;
  }

  static std::string bytes_of(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Directory iteration has no specified order, so the names are sorted to make them comparable
  // with a literal list.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// Gives each element a distinct value by counting up in storage order: filled(2, 3, 1.0f) holds 1
// to 6, so a swapped or shifted element shows up.
Matrix filled(std::uint64_t rows, std::uint64_t cols, float start) {
  Matrix m(rows, cols, 0.0f);
  for (std::uint64_t i = 0; i < m.size(); ++i) m.data()[i] = start + static_cast<float>(i);
  return m;
}


}  // namespace

// The shapes differ and the names are listed out of order, so the offsets prove that the writer
// sorts by name. The accented name starts with byte 0xC3, which sorts after ASCII letters and puts
// it last.
TEST_F(Safetensors, RoundTripKeepsValuesAndOrdersTensorsByName) {
  const StateDict in{{"b", filled(2, 3, 1.0f)}, {"a", filled(1, 4, -2.0f)}, {"\xc3\xa9t\xc3\xa9", filled(3, 1, 7.0f)}};
  save_safetensors(path("m.st"), in);
  const StateDict out = load_safetensors(path("m.st"));
  ASSERT_EQ(out.size(), 3u);
  for (const auto& [name, m] : in) {
    const Matrix& got = out.at(name);
    ASSERT_EQ(got.rows(), m.rows());
    ASSERT_EQ(got.cols(), m.cols());
    EXPECT_TRUE(std::equal(m.data(), m.data() + m.size(), got.data())) << name;
  }
  // Data area: a (16 bytes) then b (24) then the UTF-8 name (12), back to back.
  const std::string bytes = bytes_of(path("m.st"));
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  // The prefix itself takes 8 bytes, so a header length that is a multiple of 8 makes the data
  // area start on an 8-byte boundary too.
  EXPECT_EQ(n % 8, 0u);
  EXPECT_EQ(bytes.size(), 8 + n + 52);
  const nlohmann::json header = nlohmann::json::parse(bytes.substr(8, n));
  EXPECT_EQ(header["b"]["data_offsets"], nlohmann::json::array({16, 40}));
  EXPECT_EQ(header["\xc3\xa9t\xc3\xa9"]["data_offsets"], nlohmann::json::array({40, 52}));
}

// Tensors above rank 2 are skipped before their type and size are judged: "t" is F16 and claims 0
// bytes for 24 elements, yet the load succeeds. __metadata__ also has a "shape" key but is neither
// loaded nor noted. A rank 1 tensor becomes a single row, so "v" is 1x2.
TEST_F(Safetensors, NotesNameLeftOutTensorsOfHigherRank) {
  const std::string p = write_raw(
      "r.st",
      R"({"__metadata__":{"shape":[1,2,3,4]},"t":{"dtype":"F16","shape":[2,3,4],"data_offsets":[0,0]},)"
      R"("transformer.t":{"dtype":"F32","shape":[1,1,1,1,1],"data_offsets":[0,4]},)"
      R"("v":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
      {1.5f, 2.5f});
  // The "old" entry shows that the loader adds to the caller's map without clearing it.
  std::map<std::string, std::string> notes{{"old", "kept"}};
  const StateDict out = load_safetensors(p, &notes);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at("v").rows(), 1u);
  EXPECT_EQ(out.at("v")(0, 1), 2.5f);
  // "t" and "transformer.t" both name t; the later key in byte order replaces the note.
  const std::map<std::string, std::string> want{{"old", "kept"}, {"t", "rank 5"}};
  EXPECT_EQ(notes, want);
  EXPECT_EQ(load_safetensors(p).size(), 1u);  // no notes map: left out silently
}

// The "transformer." prefix is dropped on loading, so both keys mean x. Position in the file does
// not decide: "x" is written first, but the parsed keys are visited in sorted order.
TEST_F(Safetensors, PrefixedAndPlainKeyForOneNameKeepTheFirstInByteOrder) {
  const std::string p = write_raw("d.st",
                                  R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                                  R"("transformer.x":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                                  {1.0f, 2.0f});
  const StateDict out = load_safetensors(p);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at("x")(0, 0), 2.0f);  // "transformer.x" < "x"
}

// These errors come from the JSON library and keep its exception types instead of becoming the
// loader's own runtime errors. An array with an element fails when its entry is asked for a key,
// whereas null and an empty array have nothing to visit and load as an empty dictionary.
TEST_F(Safetensors, JsonLayerErrorsPassThroughWithTheirOwnKinds) {
  using nlohmann::json;
  const std::string entry = R"({"dtype":"F32","shape":[1],"data_offsets":[0,4]})";
  EXPECT_THROW(load_safetensors(write_raw("a.st", "[1]", {})), json::invalid_iterator);
  EXPECT_THROW(load_safetensors(write_raw("b.st", R"({"w":3})", {})), json::type_error);
  EXPECT_THROW(load_safetensors(write_raw("c.st", R"({"w":{"dtype":"F32","shape":[1]}})", {})), json::out_of_range);
  EXPECT_THROW(load_safetensors(write_raw("d.st", R"({"w":{"dtype":"F32","shape":"1","data_offsets":[0,4]}})", {})),
               json::type_error);
  EXPECT_THROW(load_safetensors(write_raw("e.st", "{\"w\":" + entry, {})), json::parse_error);
  EXPECT_EQ(load_safetensors(write_raw("f.st", "null", {})).size(), 0u);
  EXPECT_EQ(load_safetensors(write_raw("g.st", "[]  ", {})).size(), 0u);
  // A one-entry offsets list fails on the checked access of the second entry.
  EXPECT_THROW(load_safetensors(write_raw("h.st", R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[4]}})", {1})),
               std::out_of_range);
}

// Each file has an 8-byte data area, and the expected message shows which check fires first.
// Dimensions are judged before offsets: [100000,100000] with offsets [0,4] is also a size
// mismatch, but the dimension error is reported. Next the byte count must equal end - begin, as
// with [2,3], which needs 24 bytes and is given 20. Last, the range must lie inside the data area:
// [4,12] has the right length for two floats but ends 4 bytes too far. The 250000000x4 case passes
// the dimension limit with 10^9 elements and fails only there.
TEST_F(Safetensors, LyingShapesAndOffsetsRaiseBeforeAnythingIsAllocated) {
  struct Case {
    std::string shape, offsets, message;
  } cases[] = {
      {"[0,3]", "[0,0]", "Matrix dimensions cannot be zero"},
      {"[100000,100000]", "[0,4]", "Matrix dimensions too large - exceeds maximum allowed size"},
      {"[9223372036854775808,4]", "[0,4]", "Matrix dimensions too large - would cause overflow"},
      {"[2,3]", "[0,20]", "safetensors: size mismatch at w"},
      {"[1]", "[8,4]", "safetensors: size mismatch at w"},
      // end - begin wraps to 4: refused instead of reading from before the data area
      {"[1]", "[18446744073709551612,0]", "safetensors: size mismatch at w"},
      {"[1]", "[18446744073709551611,18446744073709551615]", "safetensors: short read at w"},
      {"[2]", "[4,12]", "safetensors: short read at w"},
      {"[250000000,4]", "[0,4000000000]", "safetensors: short read at w"},
      {"[1e300]", "[0,4]", "safetensors: shape entry out of range at w"},
      {"[1]", "[-5.0,4]", "safetensors: data_offsets entry out of range at w"},
  };
  for (const Case& c : cases) {
    const std::string p = write_raw(
        "l.st", R"({"w":{"dtype":"F32","shape":)" + c.shape + R"(,"data_offsets":)" + c.offsets + "}}", {1.0f, 2.0f});
    // The message is compared whole, so a case that fails at a different check than intended does
    // not pass. l.st is rewritten for every case.
    EXPECT_EQ(runtime_error_of([&] { load_safetensors(p); }), c.message) << c.shape << " " << c.offsets;
  }
}

// The depth check runs before the JSON tree is built; brackets inside strings do not count.
TEST_F(Safetensors, HeadersNestedDeeperThan128AreRefusedBeforeParsing) {
  // The outer object counts as one level, so nested(127) makes exactly 128 and is accepted, while
  // nested(128) makes 129 and is refused.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deep_message = "safetensors: header nested deeper than 128 levels";
  EXPECT_EQ(load_safetensors(write_raw("ok.st", R"({"__metadata__":)" + nested(127) + "}", {})).size(), 0u);
  EXPECT_EQ(runtime_error_of(
                [&] { load_safetensors(write_raw("deep.st", R"({"__metadata__":)" + nested(128) + "}", {})); }),
            deep_message);
  // Unbalanced and unterminated: refused on depth alone, as a hostile file of only brackets would be.
  EXPECT_EQ(runtime_error_of([&] { load_safetensors(write_raw("open.st", std::string(4096, '['), {})); }),
            deep_message);
  // The real depth here is 2. The 300 brackets would pass the limit if they counted, and the
  // escaped quote does not end the string, so the { after it is still text.
  const std::string quoted = R"({"__metadata__":{"k":")" + std::string(300, '[') + R"(\"{"}})";
  EXPECT_EQ(load_safetensors(write_raw("str.st", quoted, {})).size(), 0u);
}

// Entries may overlap, but together they may claim at most twice the data area: otherwise a file
// naming one large block many times would make the reader allocate it once per name.
TEST_F(Safetensors, OverlappingTensorsMayClaimAtMostTwiceTheDataArea) {
  // Every entry claims the same 8 bytes, which are the whole data area, so the limit is 16. Two
  // entries reach it exactly and load; the third brings the total to 24 and is the one named in
  // the error.
  const auto entry = [](const std::string& name) {
    return "\"" + name + R"(":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
  };
  const std::string twice = "{" + entry("a") + "," + entry("b") + "}";
  const StateDict out = load_safetensors(write_raw("twice.st", twice, {1.0f, 2.0f}));
  EXPECT_EQ(out.at("b")(0, 1), 2.0f);
  const std::string thrice = "{" + entry("a") + "," + entry("b") + "," + entry("c") + "}";
  EXPECT_EQ(runtime_error_of([&] { load_safetensors(write_raw("thrice.st", thrice, {1.0f, 2.0f})); }),
            "safetensors: tensors claim more than twice the bytes of the data area, at c");
  // A repeated name is read once and claims nothing more.
  const std::string repeated = "{" + entry("a") + "," + entry("transformer.x") + "," + entry("x") + "}";
  EXPECT_EQ(load_safetensors(write_raw("rep.st", repeated, {1.0f, 2.0f})).size(), 2u);
}

// Byte 0xFF cannot occur in UTF-8, so the JSON library refuses to serialise the name. The header
// therefore has to be built before the target is opened or a temporary is created, or the old file
// would be lost.
TEST_F(Safetensors, InvalidUtf8NameFailsBeforeTheFileIsTouched) {
  save_safetensors(path("keep.st"), {{"w", filled(1, 2, 3.0f)}});
  const std::string before = bytes_of(path("keep.st"));
  EXPECT_THROW(save_safetensors(path("keep.st"), {{"bad\xff", filled(1, 1, 0.0f)}}), nlohmann::json::type_error);
  EXPECT_EQ(bytes_of(path("keep.st")), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"keep.st"});
}

TEST_F(Safetensors, UnwritableTargetLeavesOldFileAndNoTemporary) {
  save_safetensors(path("keep.st"), {{"w", filled(1, 2, 3.0f)}});
  fs::create_directory(path("sub"));
  const StateDict one{{"w", filled(1, 1, 0.0f)}};
  // The explicit length keeps the NUL inside the string. If the path were cut there, a file named
  // "a" would be written, and the directory listing below would show it.
  const std::string with_nul = path("a") + std::string("\0b", 2);
  for (const std::string& target : {path("missing/x.st"), path("sub"), std::string(""), with_nul})
    EXPECT_EQ(runtime_error_of([&] { save_safetensors(target, one); }),
              ("safetensors: cannot write " + target).c_str());  // what() ends at a NUL
  EXPECT_EQ(entries(), (std::vector<std::string>{"keep.st", "sub"}));
  EXPECT_EQ(runtime_error_of([&] { load_safetensors(with_nul); }),
            ("safetensors: cannot open " + with_nul).c_str());
  EXPECT_TRUE(fs::is_empty(path("sub")));
}

// The link must survive as a link while the content behind it is replaced, not merged: "w" is gone
// afterwards.
TEST_F(Safetensors, SavingThroughASymlinkReplacesItsDestination) {
  save_safetensors(path("real.st"), {{"w", filled(1, 2, 3.0f)}});
  fs::create_symlink(path("real.st"), path("link.st"));
  save_safetensors(path("link.st"), {{"v", filled(1, 1, 9.0f)}});
  EXPECT_TRUE(fs::is_symlink(path("link.st")));
  const StateDict out = load_safetensors(path("real.st"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at("v")(0, 0), 9.0f);
}

TEST_F(Safetensors, MissingFileAndShortLengthPrefix) {
  EXPECT_EQ(runtime_error_of([&] { load_safetensors(path("none.st")); }),
            "safetensors: cannot open " + path("none.st"));
  // The unnamed stream is destroyed at the end of the statement, which closes the file before it
  // is loaded.
  std::ofstream(path("short.st"), std::ios::binary) << "abc";
  EXPECT_EQ(runtime_error_of([&] { load_safetensors(path("short.st")); }),
            "safetensors: implausible header length");
  // A directory gets past the opening step and is refused only when no header length can be read
  // from it.
  EXPECT_EQ(runtime_error_of([&] { load_safetensors(dir_.string()); }),
            "safetensors: implausible header length");
}

TEST_F(Safetensors, TruncatedAndBitFlippedFilesLoadOrThrowButNeverReadOutside) {
  save_safetensors(path("v.st"),
                   {{"a", filled(2, 3, 0.0f)}, {"bb", filled(1, 5, 1.0f)}, {"transformer.c", filled(1, 1, 7.0f)}});
  const std::string raw = bytes_of(path("v.st"));
  std::uint64_t n = 0;
  std::memcpy(&n, raw.data(), 8);
  // Tensors loaded, or -1 when the load threw.
  auto try_load = [&] {
    try {
      return static_cast<int>(load_safetensors(path("f.st")).size());
    } catch (const std::exception&) {
      return -1;
    }
  };
  // The tensor data runs to the end of the file, so every shorter prefix lacks something the
  // header promises and must throw, even with only the last byte missing.
  for (std::size_t cut = 0; cut < raw.size(); ++cut) {
    std::ofstream(path("f.st"), std::ios::binary | std::ios::trunc) << raw.substr(0, cut);
    EXPECT_EQ(try_load(), -1) << cut;
  }
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(99);
  int loaded = 0;
  std::fstream file(path("f.st"), std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = raw;
    for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
      // Damage is confined to the length prefix and the header, the bytes the loader interprets.
      // Changed tensor data would merely load as other floats.
      const std::size_t pos = rng() % (8 + n);
      bytes[pos] = static_cast<char>(rng() % 2 ? rng() : bytes[pos] ^ (1u << (rng() % 8)));
    }
    // Writing from the start with an unchanged length replaces the previous round completely
    // without truncating. The flush is needed because try_load opens the file separately while
    // this stream is still open.
    file.seekp(0);
    file << bytes << std::flush;  // same length every round
    loaded += try_load() >= 0;
  }
  // Guards against a vacuous test: if every damaged file threw, the rounds would never exercise a
  // load that succeeds on altered input.
  EXPECT_GT(loaded, 0);
}
