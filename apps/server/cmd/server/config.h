// The start-up program's configuration: read once from the environment, then
// checked step by step before any service is built.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"

namespace server {

inline constexpr std::string_view kDefaultControlDB = "/vrlapp/var/backup.sqlite";
inline constexpr std::string_view kDefaultWebRoot = "/vrlapp/pkg/content/web";
inline constexpr std::string_view kDefaultAppVarRoot = "/vrlapp/run/data/app/var";
inline constexpr std::string_view kDefaultDocumentRoot = "/vrlapp/documents";
inline constexpr std::string_view kDefaultCacheRoot = "/vrlapp/cache/jobs";

// The OpenID Connect settings as read; start-up copies them into the sign-in
// manager's configuration.
struct OIDCConfig {
  std::string TransactionScope;  // the tenant key of pending sign-ins
  std::string TenantUID;         // left empty: the scope above is used
  std::string ClientID;
  std::string ClientSecret;
  std::string IssuerURL;
  std::string AuthURL;      // replaces the discovered authorization endpoint
  std::string TokenURL;     // replaces the discovered token endpoint
  std::string UserInfoURL;  // replaces the provider's userinfo request
};

// Texts that are unset are empty; every path has its default.
struct StartupConfig {
  std::string TenantUID;
  std::string AppID;
  std::string ControlDB;
  std::string WebRoot;
  std::string AppVarRoot;
  std::string AppVarLayout;
  std::string DocumentRoot;
  std::string CacheRoot;
  std::string ApplicationsFile;
  OIDCConfig Auth;
};

// The environment variable with white space removed at both ends. Unset,
// empty and an unexpanded placeholder ("${NAME}") all give the empty text.
std::string value(const char* name);

// The placeholder and trimming rule of value on a raw text.
std::string cleanValue(std::string_view raw);

// Reads every variable once. The tenant comes from BACKUP_APP_DEPLOY_UID,
// else from VORREL_APP_DEPLOY_UID.
StartupConfig loadConfig();

// Development mode is on only when DEV_MODE is exactly "1" after trimming.
bool devMode();

// Knobs for the end-to-end tests only, never part of a deployment: a test
// runs several copies of the program on free ports and cannot wait out the
// production lease and scheduler interval. Unset, or not a positive whole
// number: the production value.
//   BACKUP_TEST_HTTP_PORT                   listening port instead of 8080
//   BACKUP_TEST_QUEUE_LEASE_SECONDS         lease of a claimed task
//   BACKUP_TEST_SCHEDULER_INTERVAL_SECONDS  time between due-run passes
//   BACKUP_TEST_HOLD_AT                     a moment of the work (a name
//                                           given to core::Moment) where
//                                           the program stops for ever, to
//                                           be killed there
//   BACKUP_TEST_HOLD_RELEASE                a file: once it exists, the
//                                           held threads go on
struct TestKnobs {
  int Port = 8080;
  std::chrono::seconds QueueLease{0};         // 0: the queue's default
  std::chrono::seconds SchedulerInterval{0};  // 0: the scheduler's default
  std::string HoldAt;                         // empty: no hold
  std::string HoldRelease;                    // empty: held for ever
};
TestKnobs loadTestKnobs();

// From now on, the first thread and every later one that reaches the named
// moment logs INFO "test hold reached" with the moment and stops there: for
// ever, or, given a release file, until that file exists (then it logs INFO
// "test hold released" and goes on). The rest of the program goes on. An
// empty name installs nothing.
void installTestHold(const std::string& moment, const std::string& releaseFile = "");

// A reason to stop the start: the ERROR line's message and its one pair, if
// any ("error" with the cause's text, or "layout").
struct Stop {
  std::string Message;
  std::optional<core::log::Field> Pair;
};

// The tenant id must be set and usable as one path element.
std::optional<Stop> checkTenant(const std::string& tenantUID);
// Only the empty layout and "appid" are known.
std::optional<Stop> checkLayout(const std::string& layout);
// A file-based application list needs development mode.
std::optional<Stop> checkApplicationSource(const std::string& applicationsFile, bool dev);

// The tenant's own documents folder: the root with the tenant id as one more
// path element, cleaned lexically.
std::string tenantDocumentsFolder(const std::string& documentRoot, const std::string& tenantUID);

// Logs the ERROR line, flushes standard error and ends the process with exit
// code 1 without unwinding: no destructor runs, so threads that are already
// working (the queue's worker, the scheduler, a catalog sync) are never torn
// down under their own feet.
[[noreturn]] void stop(const Stop& s);

}  // namespace server
