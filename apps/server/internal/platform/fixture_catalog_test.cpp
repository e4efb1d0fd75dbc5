/*
 * Checks FixtureCatalog end to end through real files. Each test gets its own temporary directory
 * and calls List on a path inside it, so reading, decoding and filtering are tested together. The
 * context and tenant arguments are arbitrary, since the fixture ignores them.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/catalog.h"

namespace platform {
namespace {

class FixtureCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fixture-catalog-XXXXXX";
    // mkdtemp fills in the X characters in place, so tmpl must be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Write(const std::string& text) {
    std::string path = dir_ + "/apps.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before List opens it. A second call replaces the earlier text.
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

// With "cloud.vorrel.backup" as the own id, two of the four entries survive: backup is dropped as
// the caller itself and nobody for having no owner_uid. The unknown member "extra" must not cause
// an error.
constexpr const char* kEntries = R"([
  {"appid": "cloud.vorrel.app.notes", "name": " Notes ", "version": "1.2", "deploy_id": "d1",
   "owner_uid": "1000", "multi_instance": true, "extra": 5},
  {"appid": "cloud.vorrel.backup", "deploy_id": "d2", "owner_uid": "1000"},
  {"appid": "cloud.vorrel.app.files", "deploy_id": "", "owner_uid": "1001"},
  {"appid": "cloud.vorrel.app.nobody", "deploy_id": "d4"}
])";

TEST_F(FixtureCatalogTest, BothShapesGiveTheSameFilteredList) {
  for (std::string text : {std::string(kEntries), std::string(R"({"other": 1, "applications": )") + kEntries + "}"}) {
    FixtureCatalog catalog(Write(text));
    auto apps = catalog.List(core::Background(), "ignored", "cloud.vorrel.backup");
    ASSERT_TRUE(apps) << apps.error().Text();
    ASSERT_EQ(apps->size(), 2u);
    EXPECT_EQ((*apps)[0].AppID, "cloud.vorrel.app.notes");
    EXPECT_EQ((*apps)[0].Name, " Notes ") << "nothing is trimmed";
    EXPECT_EQ((*apps)[0].Version, "1.2");
    EXPECT_TRUE((*apps)[0].MultiInstance);
    EXPECT_EQ((*apps)[1].AppID, "cloud.vorrel.app.files") << "an empty deploy id stays here";
    EXPECT_EQ((*apps)[1].OwnerUID, "1001");
  }
}

TEST_F(FixtureCatalogTest, ObjectWithoutApplicationsIsEmpty) {
  FixtureCatalog catalog(Write(R"({"apps": []})"));
  auto apps = catalog.List(core::Background(), "", "");
  ASSERT_TRUE(apps);
  EXPECT_TRUE(apps->empty());
}

TEST_F(FixtureCatalogTest, BadFilesReportTheirErrors) {
  struct Case {
    const char* text;
    const char* prefix;
  } cases[] = {
      {"not json", "decode fixture catalog: "},
      {R"({"applications": {"appid": "x"}})", "decode fixture catalog: cannot decode object as an array"},
      {R"([{"appid": 5}])", "decode fixture catalog: cannot decode number into field \"appid\""},
      {R"([{"appid": "a", "multi_instance": "yes"}])", "decode fixture catalog: cannot decode string into field \"multi_instance\""},
      {R"("text")", "decode fixture catalog: cannot decode string as an array"},
  };
  for (const auto& c : cases) {
    FixtureCatalog catalog(Write(c.text));
    auto apps = catalog.List(core::Background(), "", "");
    ASSERT_FALSE(apps) << c.text;
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(apps.error().Text().rfind(c.prefix, 0), 0u) << apps.error().Text();
  }
  // A path that was not written reaches the open failure, whose text holds the path and the
  // system's message.
  FixtureCatalog missing(dir_ + "/none.json");
  auto apps = missing.List(core::Background(), "", "");
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error().Text(), "read fixture catalog: open " + dir_ + "/none.json: No such file or directory");
}

}  // namespace
}  // namespace platform
