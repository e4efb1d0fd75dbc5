/*
 * Runs tables of texts through the number parser and the strict JSON body readers, with no server
 * involved. Each row says whether a text is accepted and, for the parser and the two small bodies,
 * which value comes out. The backup and mute tables cover the rules on size, trailing text and
 * presets; the plan table adds nested members. The settings test shows that a record is replaced,
 * not merged.
 */
#include "httpapi/api_body.h"

#include <gtest/gtest.h>

#include <string>

#include "domain/operations.h"
#include "domain/plans.h"

namespace httpapi {
namespace {

TEST(ParseDecimal, SignedSixtyFourBitsOnly) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // The 64-bit ends are paired with the numbers one beyond them. The row "+-1" guards the
  // hand-made handling of the plus sign: dropping the plus without looking at the next character
  // would yield -1. The last row needs its explicit length, since the literal alone would end at
  // the NUL and become the valid text "1".
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDecimal(c.text), c.want) << "text: " << c.text;
}

TEST(StrictBody, BackupStartCases) {
  struct Case {
    std::string body;
    bool ok;
    bool shared;
  };
  // Reading stops after one empty object or null behind the value, so text after that is accepted,
  // while {"a":1} in the same place is refused for not being empty. A name given twice keeps its
  // last value. The 1025 blanks would count as an empty body and pass, were they not one byte over
  // the limit.
  const Case cases[] = {
      {"", true, false},
      {"  \n\t", true, false},
      {"null", true, false},
      {"{}", true, false},
      {R"({"sharedRiskAccepted":true})", true, true},
      {R"({"SHAREDRISKACCEPTED":true})", true, true},
      {R"({"sharedRiskAccepted":null})", true, false},
      {R"({"sharedRiskAccepted":true} {})", true, true},
      {R"({"sharedRiskAccepted":true} null)", true, true},
      {R"({"sharedRiskAccepted":true} {} anything after it)", true, true},
      {R"({"sharedRiskAccepted":false,"sharedRiskAccepted":true})", true, true},
      {R"({"sharedRiskAccepted":"yes"})", false, false},
      {R"({"sharedRiskAccepted":1})", false, false},
      {R"({"sharedRiskAccepted":true,"force":true})", false, false},
      {R"({"sharedRiskAccepted":true} {"a":1})", false, false},
      {R"({"sharedRiskAccepted":true} 5)", false, false},
      {R"({"sharedRiskAccepted":true} [)", false, false},
      {R"({"sharedRiskAccepted":true} [])", false, false},
      {R"({"sharedRiskAccepted":true)", false, false},
      {R"([])", false, false},
      {R"("text")", false, false},
      {R"(true)", false, false},
      {R"({"sharedRiskAccepted":tru})", false, false},
      {std::string(1025, ' '), false, false},
  };
  for (const Case& c : cases) {
    // A fresh request for each row, so that a true read from one body cannot show up as the result
    // of the next.
    manualBackupRequest req;
    EXPECT_EQ(decodeBackupBody(c.body, req), c.ok) << "body: " << c.body;
    // A refused row has no value to compare; its last column is only a filler.
    if (c.ok) {
      EXPECT_EQ(req.SharedRiskAccepted, c.shared) << "body: " << c.body;
    }
  }
}

TEST(StrictBody, MuteCases) {
  struct Case {
    std::string body;
    bool ok;
    int64_t minutes;
  };
  // Zero and negative minutes are accepted, as the reader judges the form of the number and not
  // its range. 5.0 is refused because it is parsed as a floating-point number, whole or not. The
  // object {"minutes":5} is 13 bytes, so the last two rows are padded to exactly 1024 bytes, the
  // limit, and to 1025.
  const Case cases[] = {
      {"", true, 60},
      {"{}", true, 60},
      {R"({"minutes":null})", true, 60},
      {R"({"minutes":43200})", true, 43200},
      {R"({"Minutes":5})", true, 5},
      {R"({"minutes":0})", true, 0},
      {R"({"minutes":-3})", true, -3},
      {R"({"minutes":9223372036854775807})", true, INT64_MAX},
      {R"({"minutes":9223372036854775808})", false, 0},
      {R"({"minutes":1e400})", false, 0},
      {R"({"minutes":1.5})", false, 0},
      {R"({"minutes":5.0})", false, 0},
      {R"({"minutes":"5"})", false, 0},
      {R"({"minutes":5,"reason":"x"})", false, 0},
      {R"({"minutes":5})" + std::string(1024 - 13, ' '), true, 5},
      {R"({"minutes":5})" + std::string(1025 - 13, ' '), false, 0},
  };
  for (const Case& c : cases) {
    muteAlertRequest req;
    EXPECT_EQ(decodeMuteBody(c.body, req), c.ok) << "body: " << c.body;
    if (c.ok) {
      EXPECT_EQ(req.Minutes, c.minutes) << "body: " << c.body;
    }
  }
}

TEST(StrictBody, PlanMembersAtEveryLevel) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Unlike an empty body, null is accepted and leaves the input as it was. One unknown member
  // refuses the body however deep it sits, as depth inside scope does. The value
  // 18446744073709551615 still fits an unsigned 64-bit number, so the JSON parser takes it and the
  // refusal has to come later.
  const Case cases[] = {
      {R"({"name":"n"})", true},
      {R"({"Name":"n"})", true},
      {R"({"name":"n"} {})", true},
      {R"({"name":"n"} null)", true},
      {R"({"name":"n"} {"x":1})", false},
      {R"({"name":"n"} 1)", false},
      {R"({"name":"n"} [1,)", false},
      {"", false},
      {"   ", false},
      {"null", true},
      {R"({"id":"plan-1"})", false},
      {R"({"createdAt":"2024-01-01T00:00:00Z"})", false},
      {R"({"targets":[{"deployId":"d","scope":{"mode":"FULL","directories":["a"]}}]})", true},
      {R"({"targets":[{"DEPLOYID":"d","Scope":{"MODE":"FULL"}}]})", true},
      {R"({"targets":[{"deployId":"d","extra":1}]})", false},
      {R"({"targets":[{"deployId":"d","scope":{"mode":"FULL","depth":3}}]})", false},
      {R"({"retry":{"maxRetries":2,"backoffSeconds":30}})", true},
      {R"({"retry":{"maxRetries":2,"jitter":true}})", false},
      {R"({"retry":{"maxRetries":2.5}})", false},
      {R"({"maxCatchUpSeconds":18446744073709551615})", false},
      {R"({"name":5})", false},
      {R"({"name":"n")", false},
  };
  for (const Case& c : cases) {
    domain::PlanInput input;
    EXPECT_EQ(decodePlanBody(c.body, input), c.ok) << "body: " << c.body;
  }

  // Acceptance alone would not show that members spelled differently reach their fields, so this
  // body is read back value by value, from the top level down to the scope of a target.
  domain::PlanInput input;
  ASSERT_TRUE(decodePlanBody(
      R"({"NAME":"nightly","targets":[{"deployId":"d1","SharedRiskAccepted":true,"scope":{"Mode":"CUSTOM","files":["a/b"]}}],)"
      R"("retry":{"MaxRetries":3}})",
      input));
  EXPECT_EQ(input.Name, "nightly");
  // Targets is optional, so it must be known to hold a list before it is dereferenced.
  ASSERT_TRUE(input.Targets.has_value());
  ASSERT_EQ(input.Targets->size(), 1u);
  EXPECT_EQ((*input.Targets)[0].DeployID, "d1");
  EXPECT_TRUE((*input.Targets)[0].SharedRiskAccepted);
  EXPECT_EQ((*input.Targets)[0].Scope.Mode, "CUSTOM");
  EXPECT_EQ((*input.Targets)[0].Scope.Files, std::vector<std::string>{"a/b"});
  EXPECT_EQ(input.Retry.MaxRetries, 3);
}

TEST(StrictBody, SettingsReplaceTheWholeRecord) {
  domain::Settings settings;
  EXPECT_FALSE(decodeSettingsBody("", settings));
  EXPECT_FALSE(decodeSettingsBody(R"({"locale":"zh-CN","theme":"dark"})", settings));
  EXPECT_FALSE(decodeSettingsBody(std::string(32769, ' '), settings));

  // Set beforehand so that the two behaviours differ: merging would keep the true, while the
  // reader decodes a new record and moves it over the old one.
  settings.NotifySuccess = true;
  ASSERT_TRUE(decodeSettingsBody(R"({"locale":"en-US","retention":{"keepLast":3}})", settings));
  EXPECT_EQ(settings.Locale, "en-US");
  EXPECT_EQ(settings.Retention.KeepLast, 3);
  EXPECT_FALSE(settings.NotifySuccess) << "a member left out is zero, not merged";
}

}  // namespace
}  // namespace httpapi
