/*
 * Runs Quote and Unquote over one table in both directions, then gives Unquote malformed input and
 * a mix of numeric escapes.
 */
#include "core/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core {
namespace {

TEST(QuoteTest, QuoteAndBack) {
  // The explicit length in the NUL case keeps the x after it, which a plain C string would lose.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain path/a b.txt", R"("plain path/a b.txt")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b\x7f", R"("\x1b\x7f")"},
      {"照片/日本.jpg", R"("照片/日本.jpg")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag character
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // an encoded surrogate is not UTF-8
  };
  for (const auto& [raw, quoted] : cases) {
    EXPECT_EQ(Quote(raw), quoted);
    Result<std::string> back = Unquote(quoted);
    // ASSERT ends the test here, before *back could read a value that is not there.
    ASSERT_TRUE(back.has_value()) << quoted;
    EXPECT_EQ(*back, raw) << quoted;
  }
}

TEST(QuoteTest, UnquoteRefuses) {
  // In "\" the last quote counts as the closing one, which leaves a lone backslash with nothing to
  // escape.
  for (std::string bad : {"", "\"", "abc", "\"abc", "abc\"", "\"a\"b\"", "\"\\\"", "\"\\q\"", "\"\\x4\"", "\"\\xzz\"",
                          "\"\\ud800\"", "\"\\U00110000\"", "\"\\400\"", "\"line\nbreak\""}) {
    EXPECT_FALSE(Unquote(bad).has_value()) << bad;
  }
  // Octal 101, hex 41 and U+0041 are all 65.
  EXPECT_EQ(*Unquote(R"("\101\x41\u0041")"), "AAA");
}

}  // namespace
}  // namespace core
