#include "probe/case_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace probe {
namespace {

TEST(CaseFoldTest, FoldsEveryScriptWithSimpleMappings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"IMG_1.JPG", "img_1.jpg"},
      {"ÉTÉ", "été"},
      {"ÀÖØÞ", "àöøþ"},                  // Latin-1, around the multiplication sign
      {"×÷", "×÷"},                      // no case
      {"ĀĂŹŽ", "āăźž"},                  // alternating pairs of Latin Extended
      {"ſ", "s"},                        // long s folds to s
      {"ΣΑΣ σας", "σασ σασ"},            // final sigma folds like sigma
      {"ДОКУМЕНТЫ", "документы"},
      {"ԱՐԱՐԱՏ", "արարատ"},              // Armenian
      {"ǅ", "ǆ"},                        // title case digraph
      {"K", "k"},                       // Kelvin sign
      {"Ω", "ω"},                       // Ohm sign
      {"ẞ", "ß"},                        // capital sharp s: simple folding keeps one code point
      {"İ", "İ"},                        // only a full or Turkic folding exists
      {"Ⓐ", "ⓐ"},                        // circled letters
      {"ᏸ", "Ᏸ"},                        // Cherokee folds to its capitals
      {"𐐀𐐁", "𐐨𐐩"},                    // Deseret, beyond the basic plane
      {"ＡＢＣ", "ａｂｃ"},              // full width
      {"写真", "写真"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(foldCase(c.in), c.want) << c.in;
}

TEST(CaseFoldTest, KeepsBytesThatAreNoUTF8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"A\xff" "B", "a\xff" "b"},
      {"\xc3", "\xc3"},                                  // cut short at the end
      {"\xc3" "A", "\xc3" "a"},                          // lead byte without its continuation
      {"\xc0\x81", "\xc0\x81"},                          // overlong "A" stays as it is
      {"\xed\xa0\x80", "\xed\xa0\x80"},                  // a surrogate
      {"\xf4\x90\x80\x80", "\xf4\x90\x80\x80"},          // beyond U+10FFFF
      {"\x80\xc3\x89", "\x80\xc3\xa9"},                  // stray continuation byte, then É
  };
  for (const auto& c : cases) EXPECT_EQ(foldCase(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(CaseFoldTest, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\u00a0\u3000été\u2003\u0085", "été"},
      {"\u200b a", "\u200b a"},  // a zero-width space is no white space
      {"a\xa0", "a\xa0"},        // a lone 0xa0 byte is not U+00A0
      {"\u2028\u2029\u202f\u205f\u1680", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace probe
