/*
 * Checks Quote and HasNonPrintable against one table of texts, each giving the input, its expected
 * quoted form and whether it needs quoting. The cases run from plain ASCII and escaped quotes and
 * backslashes, through control bytes and printable or invisible Unicode, to malformed UTF-8.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, EscapesLikeAQuotedText) {
  struct Case {
    std::string text;
    std::string want;
    // False for the texts whose only escapes are quotes or backslashes: in these cases only
    // control, invisible or invalid characters make it true.
    bool non_printable;
  };
  const Case cases[] = {
      {"", R"("")", false},
      {"Run", R"("Run")", false},
      {"a b", R"("a b")", false},
      {"say \"hi\"", R"("say \"hi\"")", false},
      {R"(C:\dir)", R"("C:\\dir")", false},
      {"a\tb", R"("a\tb")", true},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")", true},
      {std::string("\0x", 2), R"("\x00x")", true},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")", true},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\"", false},
      {"\u0085", R"("\u0085")", true},
      {"no\u00a0break", R"("no\u00a0break")", true},
      {"soft\u00adhyphen", R"("soft\u00adhyphen")", true},
      {"zero\u200bwidth", R"("zero\u200bwidth")", true},
      {"\u2028\u3000\ufeff", R"("\u2028\u3000\ufeff")", true},
      {"\ue000", R"("\ue000")", true},
      {"\U000F0000", R"("\U000f0000")", true},
      {"\xff", R"("\xff")", true},
      {"a\xe2\x82", R"("a\xe2\x82")", true},        // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")", true},          // overlong encoding
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", true},  // encoded surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.text), c.want);
    EXPECT_EQ(HasNonPrintable(c.text), c.non_printable);
  }
}

}  // namespace
}  // namespace base
