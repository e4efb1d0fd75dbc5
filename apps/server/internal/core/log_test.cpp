/*
 * Checks which values are quoted and how, then captures one Info line through SetOutput to match
 * its whole layout.
 */
#include "core/log.h"

#include <regex>

#include <gtest/gtest.h>

namespace core::log {
namespace {

TEST(LogTest, QuotesOnlyWhereNeeded) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"back\\slash", "back\\slash"},
      {"手动备份", "手动备份"},
      {std::string("bad\xff"), "\"bad\\xff\""},
      {"bell\x07", "\"bell\\a\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"nbsp\u00a0", "\"nbsp\\u00a0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteValue(c.value), c.want) << c.value;
}

TEST(LogTest, LineHasLocalTimeLevelMessageAndPairs) {
  std::string got;
  SetOutput([&](const std::string& line) { got = line; });
  Info("starting backup V1 server", {{"address", ":8080"}, {"count", int64_t{3}}});
  // The sink holds a reference to the local variable got, so it has to be removed before the test
  // returns.
  SetOutput(nullptr);
  // The time differs from run to run, so the pattern fixes just the shape of the stamp.
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO starting backup V1 server address=:8080 count=3\n)")))
      << got;
  // FormatRecord adds neither stamp nor newline, which lets this comparison be exact.
  EXPECT_EQ(FormatRecord("WARN", "job failed", {{"job_id", "backup-1"}, {"error", "x: y"}}),
            "WARN job failed job_id=backup-1 error=\"x: y\"");
}

}  // namespace
}  // namespace core::log
