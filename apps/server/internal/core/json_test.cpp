/*
 * Pins the exact text that EncodeJSON and EncodeJSONIndent produce. Whole strings are compared, so
 * a change in escaping, member order or layout fails here.
 */
#include "core/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace core {
namespace {

TEST(JSONTest, EscapesHTMLAndLineSeparators) {
  nlohmann::ordered_json j = {{"z", "<a href=\"x\">&</a>"}, {"a", "line\u2028para\u2029end"}};
  EXPECT_EQ(EncodeJSON(j), R"({"z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":"line\u2028para\u2029end"})");
}

TEST(JSONTest, InvalidUTF8BecomesReplacementCharacter) {
  nlohmann::ordered_json j = {{"name", std::string("ok\xff\xfe.txt")}};
  // Each stray byte is replaced on its own: \xff and \xfe give two U+FFFD (EF BF BD), not one for
  // the pair.
  EXPECT_EQ(EncodeJSON(j), "{\"name\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD.txt\"}");
  nlohmann::ordered_json chinese = {{"t", "手动备份"}};
  EXPECT_EQ(EncodeJSON(chinese), "{\"t\":\"手动备份\"}") << "valid UTF-8 is kept as it is";
}

TEST(JSONTest, OrderedKeepsInsertionOrderAndPlainSortsByName) {
  nlohmann::ordered_json ordered;
  ordered["b"] = 1;
  ordered["a"] = nullptr;
  ordered["c"] = nlohmann::ordered_json::array();
  EXPECT_EQ(EncodeJSON(ordered), R"({"b":1,"a":null,"c":[]})");
  nlohmann::json sorted;
  sorted["b"] = 1;
  sorted["a"] = true;
  EXPECT_EQ(EncodeJSON(sorted), R"({"a":true,"b":1})");
}

TEST(JSONTest, IndentedUsesTwoBlanks) {
  nlohmann::ordered_json j;
  j["a"] = 1;
  j["list"] = {1, 2};
  j["empty"] = nlohmann::ordered_json::array();
  EXPECT_EQ(EncodeJSONIndent(j), "{\n  \"a\": 1,\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": []\n}");
}

}  // namespace
}  // namespace core
