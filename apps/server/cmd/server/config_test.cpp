/*
 * Exercises the configuration readers through the real process environment, and the start-up
 * checks through plain arguments. The fixture clears the known variables before and after each of
 * its tests, so a test sees only what it sets itself. The environment belongs to the whole
 * process, so these tests must not run in parallel threads of one process. Calls of stop run in
 * the child process of a death test, where the exit code and the end of standard error are
 * compared.
 */
#include "config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace server {
namespace {

// A variable newly read by the configuration code belongs in this list too. Otherwise a value from
// the developer's shell could reach the tests that expect defaults.
const char* const kVariables[] = {
    "BACKUP_APP_DEPLOY_UID", "VORREL_APP_DEPLOY_UID", "VORREL_APP_ID",      "BACKUP_CONTROL_DB",
    "BACKUP_WEB_ROOT",       "BACKUP_APPVAR_ROOT",    "BACKUP_APPVAR_LAYOUT", "BACKUP_DOCUMENT_ROOT",
    "BACKUP_CACHE_ROOT",     "BACKUP_APPLICATIONS_FILE", "OIDC_CLIENT_ID",  "OIDC_CLIENT_SECRET",
    "OIDC_ISSUER_URI",       "OIDC_AUTH_URI",         "OIDC_TOKEN_URI",     "OIDC_USERINFO_URI",
    "DEV_MODE", "BACKUP_TEST_HTTP_PORT", "BACKUP_TEST_QUEUE_LEASE_SECONDS", "BACKUP_TEST_SCHEDULER_INTERVAL_SECONDS",
    "BACKUP_TEST_HOLD_AT", "BACKUP_TEST_HOLD_RELEASE"};

// Every test starts from an environment without any of our variables.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
  }
  // Clearing again keeps the last test's values away from the tests that do not use this fixture.
  void TearDown() override { SetUp(); }
  // The 1 makes setenv overwrite, which the tests that set one name several times depend on.
  static void Set(const char* name, const char* v) { setenv(name, v, 1); }
};

// The placeholder cases sit on the edges of the rule: "${" is long enough but lacks the closing
// brace, "${}" counts as unset with nothing inside, and any text outside the braces keeps the
// value as it is.
TEST_F(ConfigTest, ValueTrimsAndTreatsPlaceholdersAsUnset) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"  /data/x.sqlite\t\n", "/data/x.sqlite"},
      {"", ""},
      {"   ", ""},
      {"${BACKUP_CONTROL_DB}", ""},
      {"  ${X}  ", ""},
      {"${}", ""},
      {"${", "${"},
      {"}", "}"},
      {"${X", "${X"},
      {"a${X}", "a${X}"},
      {"${X}b", "${X}b"},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"\xC2\xA0value\xE3\x80\x80", "value"},
      // Inner blanks stay.
      {" a b ", "a b"},
      // A multi-byte character that is not a space stays whole.
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) {
    Set("BACKUP_CONTROL_DB", c.raw);
    EXPECT_EQ(value("BACKUP_CONTROL_DB"), c.want) << "raw \"" << c.raw << "\"";
  }
  // The loop covered a variable that is set but empty. This covers one that is absent, where
  // getenv returns null.
  unsetenv("BACKUP_CONTROL_DB");
  EXPECT_EQ(value("BACKUP_CONTROL_DB"), "");
}

// The paths are written out instead of using the kDefault constants, so a changed default fails
// here and has to be confirmed.
TEST_F(ConfigTest, DefaultsApplyWhenUnset) {
  StartupConfig cfg = loadConfig();
  EXPECT_EQ(cfg.TenantUID, "");
  EXPECT_EQ(cfg.AppID, "");
  EXPECT_EQ(cfg.ControlDB, "/vrlapp/var/backup.sqlite");
  EXPECT_EQ(cfg.WebRoot, "/vrlapp/pkg/content/web");
  EXPECT_EQ(cfg.AppVarRoot, "/vrlapp/run/data/app/var");
  EXPECT_EQ(cfg.AppVarLayout, "");
  EXPECT_EQ(cfg.DocumentRoot, "/vrlapp/documents");
  EXPECT_EQ(cfg.CacheRoot, "/vrlapp/cache/jobs");
  EXPECT_EQ(cfg.ApplicationsFile, "");
  EXPECT_EQ(cfg.Auth.ClientID, "");
  EXPECT_EQ(cfg.Auth.IssuerURL, "");
}

// The values differ from each other, so two fields swapped in loadConfig would show.
TEST_F(ConfigTest, EveryVariableIsRead) {
  Set("BACKUP_APP_DEPLOY_UID", " alice ");
  Set("VORREL_APP_ID", "cloud.vorrel.app.backup");
  Set("BACKUP_CONTROL_DB", "${BACKUP_CONTROL_DB}");
  Set("BACKUP_WEB_ROOT", "/srv/web");
  Set("BACKUP_APPVAR_ROOT", "/srv/var");
  Set("BACKUP_APPVAR_LAYOUT", "appid");
  Set("BACKUP_DOCUMENT_ROOT", " /srv/docs ");
  Set("BACKUP_CACHE_ROOT", "/srv/cache");
  Set("BACKUP_APPLICATIONS_FILE", "/srv/apps.json");
  Set("OIDC_CLIENT_ID", "client");
  Set("OIDC_CLIENT_SECRET", "secret");
  Set("OIDC_ISSUER_URI", "http://127.0.0.1:9000");
  Set("OIDC_AUTH_URI", "http://a");
  Set("OIDC_TOKEN_URI", "http://t");
  Set("OIDC_USERINFO_URI", "http://u");
  StartupConfig cfg = loadConfig();
  EXPECT_EQ(cfg.TenantUID, "alice");
  EXPECT_EQ(cfg.AppID, "cloud.vorrel.app.backup");
  EXPECT_EQ(cfg.ControlDB, "/vrlapp/var/backup.sqlite");  // placeholder: default
  EXPECT_EQ(cfg.WebRoot, "/srv/web");
  EXPECT_EQ(cfg.AppVarRoot, "/srv/var");
  EXPECT_EQ(cfg.AppVarLayout, "appid");
  EXPECT_EQ(cfg.DocumentRoot, "/srv/docs");
  EXPECT_EQ(cfg.CacheRoot, "/srv/cache");
  EXPECT_EQ(cfg.ApplicationsFile, "/srv/apps.json");
  // Equal to the trimmed tenant, not to the raw " alice ": the scope is copied from the cleaned
  // field.
  EXPECT_EQ(cfg.Auth.TransactionScope, "alice");
  EXPECT_EQ(cfg.Auth.TenantUID, "");
  EXPECT_EQ(cfg.Auth.ClientID, "client");
  EXPECT_EQ(cfg.Auth.ClientSecret, "secret");
  EXPECT_EQ(cfg.Auth.IssuerURL, "http://127.0.0.1:9000");
  EXPECT_EQ(cfg.Auth.AuthURL, "http://a");
  EXPECT_EQ(cfg.Auth.TokenURL, "http://t");
  EXPECT_EQ(cfg.Auth.UserInfoURL, "http://u");
}

// The second variable stays set throughout, so the last check also shows that a usable first one
// wins over it.
TEST_F(ConfigTest, TenantFallsBackOnlyWhenTheFirstIsEmpty) {
  Set("VORREL_APP_DEPLOY_UID", "bob");
  Set("BACKUP_APP_DEPLOY_UID", "   ");
  EXPECT_EQ(loadConfig().TenantUID, "bob");
  Set("BACKUP_APP_DEPLOY_UID", "${BACKUP_APP_DEPLOY_UID}");
  EXPECT_EQ(loadConfig().TenantUID, "bob");
  Set("BACKUP_APP_DEPLOY_UID", "alice");
  EXPECT_EQ(loadConfig().TenantUID, "alice");
}

// The comparison is of text, not of numbers: "01" leaves the mode off, while " 1 " is trimmed to
// "1" and turns it on.
TEST_F(ConfigTest, DevModeOnlyForTheDigitOne) {
  struct Case {
    const char* raw;
    bool want;
  } cases[] = {{"1", true}, {" 1 ", true}, {"true", false}, {"01", false}, {"", false}, {"yes", false}};
  for (const Case& c : cases) {
    Set("DEV_MODE", c.raw);
    EXPECT_EQ(devMode(), c.want) << c.raw;
  }
  // "yes" from the last case is still set, so it has to go before the absent variable can be
  // checked.
  unsetenv("DEV_MODE");
  EXPECT_FALSE(devMode());
}

TEST_F(ConfigTest, TestKnobsKeepProductionValuesUnlessValid) {
  TestKnobs k = loadTestKnobs();
  EXPECT_EQ(k.Port, 8080);
  EXPECT_EQ(k.QueueLease.count(), 0);
  EXPECT_EQ(k.SchedulerInterval.count(), 0);
  EXPECT_EQ(k.HoldAt, "");
  EXPECT_EQ(k.HoldRelease, "");
  Set("BACKUP_TEST_HTTP_PORT", " 18080 ");
  Set("BACKUP_TEST_QUEUE_LEASE_SECONDS", "3");
  Set("BACKUP_TEST_SCHEDULER_INTERVAL_SECONDS", "1");
  Set("BACKUP_TEST_HOLD_AT", " export.file-written ");
  Set("BACKUP_TEST_HOLD_RELEASE", " /tmp/go ");
  k = loadTestKnobs();
  EXPECT_EQ(k.Port, 18080);
  EXPECT_EQ(k.QueueLease.count(), 3);
  EXPECT_EQ(k.SchedulerInterval.count(), 1);
  EXPECT_EQ(k.HoldAt, "export.file-written");
  EXPECT_EQ(k.HoldRelease, "/tmp/go");
  // Each text fails in its own way: "0" parses but means unset, 65536 is one above the highest
  // port, the twenty digits are refused by length before any arithmetic, and "${PORT}" is emptied
  // as a placeholder.
  for (const char* bad : {"0", "-1", "65536", "99999999999999999999", "1e3", "3s", "${PORT}"}) {
    Set("BACKUP_TEST_HTTP_PORT", bad);
    Set("BACKUP_TEST_QUEUE_LEASE_SECONDS", bad);
    // The scheduler and hold variables still carry the valid values from above, so only the port
    // and the lease are compared in this loop.
    k = loadTestKnobs();
    EXPECT_EQ(k.Port, 8080) << bad;
    // As a lease 65536 is valid, being below the limit of 86400 seconds, so only the port falls
    // back for it.
    if (std::string(bad) != "65536") {
      EXPECT_EQ(k.QueueLease.count(), 0) << bad;
    }
  }
}

// Only the exact names "." and ".." and the two separators are refused. Dots inside a longer name
// are ordinary, so "..." and "a..b" pass.
TEST(StartupChecks, TenantIdentity) {
  struct Case {
    const char* uid;
    const char* stop;  // empty: accepted
  } cases[] = {
      {"", "backup tenant identity is not configured"},
      {".", "backup deployment identity is not a safe document segment"},
      {"..", "backup deployment identity is not a safe document segment"},
      {"a/b", "backup deployment identity is not a safe document segment"},
      {"/", "backup deployment identity is not a safe document segment"},
      {"a\\b", "backup deployment identity is not a safe document segment"},
      {"...", ""},
      {"a..b", ""},
      {"alice", ""},
  };
  for (const Case& c : cases) {
    auto s = checkTenant(c.uid);
    if (*c.stop == '\0') {
      EXPECT_FALSE(s.has_value()) << c.uid;
    } else {
      // ASSERT leaves the test here, since reading an empty optional on the next line would be
      // undefined.
      ASSERT_TRUE(s.has_value()) << c.uid;
      EXPECT_EQ(s->Message, c.stop);
      EXPECT_FALSE(s->Pair.has_value());
    }
  }
}

TEST(StartupChecks, LayoutIsComparedExactly) {
  EXPECT_FALSE(checkLayout(""));
  EXPECT_FALSE(checkLayout("appid"));
  for (const char* bad : {"APPID", "AppID", "deployid", "appid/"}) {
    auto s = checkLayout(bad);
    ASSERT_TRUE(s.has_value()) << bad;
    EXPECT_EQ(s->Message, "unsupported appvar layout");
    ASSERT_TRUE(s->Pair.has_value());
    EXPECT_EQ(s->Pair->key, "layout");
    // The pair carries the refused text unchanged, so the log line shows what was configured.
    EXPECT_EQ(s->Pair->value, bad);
  }
}

// A file is refused only outside development mode; without a file the mode does not matter.
TEST(StartupChecks, FixtureCatalogNeedsDevelopmentMode) {
  EXPECT_FALSE(checkApplicationSource("", false));
  EXPECT_FALSE(checkApplicationSource("/x.json", true));
  auto s = checkApplicationSource("/x.json", false);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Message, "fixture catalog requires DEV_MODE=1");
  EXPECT_FALSE(s->Pair.has_value());
}

TEST(StartupChecks, TenantDocumentsFolderIsOneMoreElement) {
  EXPECT_EQ(tenantDocumentsFolder("/vrlapp/documents", "alice"), "/vrlapp/documents/alice");
  EXPECT_EQ(tenantDocumentsFolder("/vrlapp/documents/", "alice"), "/vrlapp/documents/alice");
  // The joined text is "/srv//docs/.//...": the doubled slashes and the "." element vanish, while
  // "..." stays as a normal name.
  EXPECT_EQ(tenantDocumentsFolder("/srv//docs/./", "..."), "/srv/docs/...");
}

// The process ends with code 1 right after the ERROR line: a static object's
// destructor and a live thread would run or block during a normal exit.
TEST(StopDeathTest, ExitsWithoutRunningDestructors) {
  // Called only inside EXPECT_EXIT, so the parent process creates neither the static object nor
  // the endless thread.
  auto body = [] {
    struct Noisy {
      ~Noisy() { std::fputs("static destructor ran\n", stderr); }
    };
    // Static, so that a normal exit would run its destructor; exit does not unwind plain locals,
    // which would prove nothing.
    static Noisy noisy;
    // A joinable thread: std::exit would run its destructor and terminate.
    static std::thread busy([] {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    stop(Stop{"server stopped", core::log::Field("error", "listen tcp :8080: address already in use")});
  };
  // The closing "\n$" ties the ERROR line to the end of standard error, so the destructor's text
  // printed after it would break the match.
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(1),
              "ERROR server stopped error=\"listen tcp :8080: address already in use\"\n$");
}

// The same anchor shows that nothing, not even an empty pair, follows the message.
TEST(StopDeathTest, LinesWithoutPairs) {
  EXPECT_EXIT(stop(Stop{"backup tenant identity is not configured", std::nullopt}), ::testing::ExitedWithCode(1),
              "ERROR backup tenant identity is not configured\n$");
}

}  // namespace
}  // namespace server
