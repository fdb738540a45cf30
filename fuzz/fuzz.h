// What the fuzz targets under fuzz/ share: a reader that takes typed values from
// the fuzzer's bytes, and the check that turns a broken promise of the code under
// test into a crash, which the fuzzer reports with the input that caused it.
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//     fuzz::Reader input(data, size);
//     auto parsed = base::ParseDuration(input.Rest());
//     FUZZ_REQUIRE(!parsed || base::ParseDuration(base::FormatDuration(*parsed)) == parsed);
//     return 0;
//   }
//
// Each target is a libFuzzer program in the fuzz build (`make fuzz`); in the other
// builds it links replay_main.cpp and a test replays its seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Aborts with the condition's text and place when it is false.
#define FUZZ_REQUIRE(condition)                         \
  do {                                                  \
    if (!(condition))                                   \
      ::fuzz::Violated(#condition, __FILE__, __LINE__); \
  } while (false)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

[[noreturn]] inline void Violated(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

// Takes values from the front of the input; past its end every value is empty or zero.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The bytes up to the next NUL, which is consumed.
  std::string Text() {
    std::size_t end = rest_.find('\0');
    std::string text(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return text;
  }
  // Eight bytes, least significant first.
  std::uint64_t Integer() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8 && !rest_.empty(); ++i) {
      value |= std::uint64_t(static_cast<unsigned char>(rest_.front())) << (8 * i);
      rest_.remove_prefix(1);
    }
    return value;
  }
  bool Flag() { return Byte() & 1; }
  unsigned char Byte() {
    if (rest_.empty())
      return 0;
    auto byte = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    return byte;
  }
  // Everything not read yet.
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// The pieces of text between NUL bytes.
inline std::vector<std::string> SplitAtNul(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    std::size_t end = text.find('\0');
    pieces.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos)
      return pieces;
    text.remove_prefix(end + 1);
  }
}

}  // namespace fuzz
