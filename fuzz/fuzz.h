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

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/timetext.h"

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

// The seconds of the years a time text can hold, 0000 to 9999, which are those
// of certificates and clocks too.
inline constexpr std::int64_t kFirstSecond = -62167219200;  // 0000-01-01T00:00:00Z
inline constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z

// A time within those years.
inline base::Time ReadTime(Reader& input) {
  std::uint64_t seconds = input.Integer() % std::uint64_t(kLastSecond - kFirstSecond + 1);
  std::uint64_t nanos = input.Integer() % 1'000'000'000;
  return base::Time::FromUnix(kFirstSecond + std::int64_t(seconds), std::int64_t(nanos));
}

// Makes one of a few zones the local one: odd offsets, summer time, the ends of
// the offset range, and a local mean time with seconds, as zones have before
// they take standard time. POSIX rules, so that no zone database is needed.
inline void UseZone(unsigned char choice) {
  static constexpr const char* kZones[] = {
      "UTC0",
      "<+0545>-5:45",
      "<-0330>3:30<-0230>,M3.2.0,M11.1.0",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "<+14>-14",
      "<-12>12",
      "<LMT>-0:19:32",
  };
  setenv("TZ", kZones[choice % std::size(kZones)], 1);
  tzset();
}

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
