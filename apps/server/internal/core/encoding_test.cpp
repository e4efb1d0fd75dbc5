/*
 * Pins the encoders to known texts and digests, checks that malformed base64 is refused with an
 * error naming a byte offset, and matches generated identifiers against their exact shape.
 */
#include "core/encoding.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(EncodingTest, Base64URLRoundTripsWithoutPadding) {
  // The lengths cover both short tails and a full group. "\xfb\xff" yields groups 62, 63 and 60,
  // so both URL-specific characters appear; the last case needs an explicit length because its
  // first byte is NUL.
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {std::string("\0a", 2), "AGE"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.raw), c.text);
    auto back = Base64URLDecode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.raw);
  }
}

TEST(EncodingTest, Base64URLRefusesPaddingAndForeignCharacters) {
  // "Z" and "Zm9vY" hold valid characters only and fail on length; the others fail on a character.
  for (const char* bad : {"Zg==", "Zm9v+", "Zm/v", "Z", "Zm9vY", "a b"}) {
    auto got = Base64URLDecode(bad);
    EXPECT_FALSE(got) << bad;
    if (!got) {
      EXPECT_NE(got.error().Text().find("illegal base64 data at input byte"), std::string::npos);
    }
  }
}

TEST(EncodingTest, SHA256Hex) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Splitting the input across updates must not change the digest.
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.FinishHex(), SHA256Hex("abc"));
}

TEST(EncodingTest, IDsHavePrefixAndRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto job = NewID("backup", 16);
    auto task = NewID("task");
    ASSERT_TRUE(job && task);
    EXPECT_TRUE(std::regex_match(*job, std::regex("backup-[0-9a-f]{32}"))) << *job;
    EXPECT_TRUE(std::regex_match(*task, std::regex("task-[0-9a-f]{24}"))) << *task;
    seen.insert(*task);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace core
