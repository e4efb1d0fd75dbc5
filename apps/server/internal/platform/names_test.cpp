/*
 * Pins the naming and icon address rules with tables of inputs and exact results, then the
 * environment lookup on top of them.
 */
#include <gtest/gtest.h>

#include "platform/catalog.h"

namespace platform {
namespace {

// "..." and the bare prefix hold no words, so they come back unchanged; "iPhone" shows that only
// the first letter is touched.
TEST(NamesTest, FallbackApplicationName) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"cloud.vorrel.app.photo-album", "Photo album"},
      {"cloud.vorrel.files", "Files"},
      {"org.example.my_app", "Org example my app"},
      {"cloud.vorrel.app.", "cloud.vorrel.app."},
      {"...", "..."},
      {"  cloud.vorrel.app.notes  ", "Notes"},
      {"cloud.vorrel.app.cloud.vorrel.x", "X"},
      {"a..b--c__", "A b c"},
      {"cloud.vorrel.app.iPhone-sync", "IPhone sync"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fallbackApplicationName(c.id), c.want) << c.id;
}

TEST(NamesTest, IconURLFromIssuer) {
  struct Case {
    const char* issuer;
    const char* id;
    const char* want;
  } cases[] = {
      {"https://id.box.local:8443/realms/x?y=1", "cloud.vorrel.app.notes",
       "https://id.box.local:8443/sys/icons/cloud.vorrel.app.notes.png"},
      {"  http://user:pw@box/  ", "a b/c", "http://box/sys/icons/a%20b%2Fc.png"},
      {"HTTPS://Box", "x@y:z=$&+~", "https://Box/sys/icons/x@y:z=$&+~.png"},
      {"", "x", ""},
      {"box.local/path", "x", ""},
      {"https:///path", "x", ""},
      {"https://box:abc/", "x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(iconURLFromIssuer(c.issuer, c.id), c.want) << c.issuer;
}

TEST(NamesTest, IconURLReadsIssuerAtEachCall) {
  setenv("OIDC_ISSUER_URI", "https://idp.example", 1);
  EXPECT_EQ(platformIconURL("app"), "https://idp.example/sys/icons/app.png");
  // Unsetting also covers the null that getenv then returns.
  unsetenv("OIDC_ISSUER_URI");
  EXPECT_EQ(platformIconURL("app"), "");
}

}  // namespace
}  // namespace platform
