#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64Test, RoundTripsEveryLength) {
  std::string bytes;
  for (int length = 0; length < 8; ++length) {
    auto decoded = DecodeBase64(EncodeBase64(bytes));
    ASSERT_TRUE(decoded) << length << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, bytes);
    bytes += char(0xff - length * 37);
  }
  EXPECT_EQ(EncodeBase64("hi"), "aGk=");
  EXPECT_EQ(EncodeBase64("\xfb\xff"), "+/8=");
}

TEST(Base64Test, DecodesOnlyTheOneStandardText) {
  struct Case {
    std::string text;
    std::size_t bad_byte;
  };
  const Case cases[] = {
      {"aGk", 0},         // padding missing
      {"aGlo aGk=", 4},   // white space
      {"aGlo\naGk=", 4},  // line break
      {"aGl=aGk=", 3},    // padding before the end
      {"a===", 1},        // too much padding
      {"aGl=", 2},        // bits left over: the canonical text is aGk=
      {"aGk==", 3},       // padding followed by more
      {"-_8=", 0},        // URL alphabet
  };
  for (const Case& c : cases) {
    auto decoded = DecodeBase64(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().text(),
              "illegal base64 data at input byte " + std::to_string(c.bad_byte))
        << c.text;
  }
}

}  // namespace
}  // namespace base
