/*
 * Turns environment variables into the start-up settings and the test knobs, and decides whether
 * the start may go on. Variables are read through value, so trimming and the placeholder rule come
 * before a default, the tenant fallback or a number check sees the text. The checks keep no state:
 * each returns a Stop or nothing, and stop logs such a reason and ends the process. The test hold
 * is the one piece of shared state, two process-wide pointers that the hook reads from whichever
 * thread reaches a moment.
 */
#include "config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/moment.h"
#include "source/resolver.h"

namespace server {
namespace {

// Length of the white-space character that s starts with (ASCII, or one of
// Unicode's White_Space characters in UTF-8), 0 when there is none.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Tries suffixes of two and three bytes, the lengths found in kWide, and accepts one only if it is
// a space over its whole length. For "value" followed by E3 80 80, the suffix 80 80 matches
// nothing, then E3 80 80 matches and 3 is returned.
size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // A multi-byte character ends with a continuation byte: find its start.
  for (size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// The result is a view into the caller's bytes, so it must not outlive them. A text of nothing but
// white space ends up empty.
std::string_view trim(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string orDefault(const char* name, std::string_view fallback) {
  std::string v = value(name);
  return v.empty() ? std::string(fallback) : v;
}

// A whole number from 1 to max, or 0.
int64_t positive(const char* name, int64_t max) {
  std::string v = value(name);
  // Nine digits reach at most 999999999, so the sum below cannot overflow. The length counts
  // leading zeros too: "0000008080" has ten characters and gives 0.
  if (v.empty() || v.size() > 9) return 0;
  int64_t n = 0;
  for (char c : v) {
    // One foreign character refuses the whole text, so "3s" is 0 and not 3.
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= max ? n : 0;
}

}  // namespace

std::string cleanValue(std::string_view raw) {
  // Trimming comes first, so that "  ${X}  " is still recognised as a placeholder.
  std::string_view v = trim(raw);
  // A deployment template left unexpanded counts as unset.
  if (v.size() >= 2 && v.starts_with("${") && v.ends_with("}")) return std::string();
  return std::string(v);
}

std::string value(const char* name) {
  const char* raw = std::getenv(name);
  // A null pointer must not reach cleanValue: a string_view cannot be built from one.
  return raw == nullptr ? std::string() : cleanValue(raw);
}

StartupConfig loadConfig() {
  StartupConfig cfg;
  cfg.TenantUID = value("BACKUP_APP_DEPLOY_UID");
  // Tests the cleaned text, so a blank or unexpanded first variable falls through as well.
  if (cfg.TenantUID.empty()) cfg.TenantUID = value("VORREL_APP_DEPLOY_UID");
  cfg.AppID = value("VORREL_APP_ID");
  cfg.ControlDB = orDefault("BACKUP_CONTROL_DB", kDefaultControlDB);
  cfg.WebRoot = orDefault("BACKUP_WEB_ROOT", kDefaultWebRoot);
  cfg.AppVarRoot = orDefault("BACKUP_APPVAR_ROOT", kDefaultAppVarRoot);
  cfg.AppVarLayout = value("BACKUP_APPVAR_LAYOUT");
  cfg.DocumentRoot = orDefault("BACKUP_DOCUMENT_ROOT", kDefaultDocumentRoot);
  cfg.CacheRoot = orDefault("BACKUP_CACHE_ROOT", kDefaultCacheRoot);
  cfg.ApplicationsFile = value("BACKUP_APPLICATIONS_FILE");

  // Has to follow the fallback above, or a tenant found only in the second variable would be
  // missing here.
  cfg.Auth.TransactionScope = cfg.TenantUID;
  cfg.Auth.ClientID = value("OIDC_CLIENT_ID");
  cfg.Auth.ClientSecret = value("OIDC_CLIENT_SECRET");
  cfg.Auth.IssuerURL = value("OIDC_ISSUER_URI");
  cfg.Auth.AuthURL = value("OIDC_AUTH_URI");
  cfg.Auth.TokenURL = value("OIDC_TOKEN_URI");
  cfg.Auth.UserInfoURL = value("OIDC_USERINFO_URI");
  return cfg;
}

TestKnobs loadTestKnobs() {
  TestKnobs k;
  // Port is assigned only for a valid number, which keeps its 8080. The two durations can take the
  // 0 as it is, because 0 already means the default there.
  if (int64_t port = positive("BACKUP_TEST_HTTP_PORT", 65535)) k.Port = static_cast<int>(port);
  k.QueueLease = std::chrono::seconds(positive("BACKUP_TEST_QUEUE_LEASE_SECONDS", 86400));
  k.SchedulerInterval = std::chrono::seconds(positive("BACKUP_TEST_SCHEDULER_INTERVAL_SECONDS", 86400));
  k.HoldAt = value("BACKUP_TEST_HOLD_AT");
  k.HoldRelease = value("BACKUP_TEST_HOLD_RELEASE");
  return k;
}

namespace {

// Set once, before any thread that reaches a moment starts.
const std::string* heldMoment = nullptr;
const std::string* holdRelease = nullptr;  // empty: for ever

void holdAtMoment(std::string_view name) {
  if (name != *heldMoment) return;
  core::log::Info("test hold reached", {core::log::Field("moment", name)});
  if (holdRelease->empty()) {
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  while (::access(holdRelease->c_str(), F_OK) != 0) ::usleep(20 * 1000);
  core::log::Info("test hold released", {core::log::Field("moment", name)});
}

}  // namespace

void installTestHold(const std::string& moment, const std::string& releaseFile) {
  if (moment.empty()) return;
  // Both strings are set before the hook is installed, since the hook dereferences them unchecked.
  // They are never freed, so a held thread can go on reading them.
  heldMoment = new std::string(moment);
  holdRelease = new std::string(releaseFile);
  core::SetMomentHook(&holdAtMoment);
}

bool devMode() { return value("DEV_MODE") == "1"; }

std::optional<Stop> checkTenant(const std::string& tenantUID) {
  if (tenantUID.empty()) return Stop{"backup tenant identity is not configured", std::nullopt};
  // Either dot name would be folded away when the path is cleaned: ".." under /vrlapp/documents
  // would give /vrlapp. A separator would add more than one element.
  if (tenantUID == "." || tenantUID == ".." || tenantUID.find_first_of("/\\") != std::string::npos) {
    return Stop{"backup deployment identity is not a safe document segment", std::nullopt};
  }
  return std::nullopt;
}

std::optional<Stop> checkLayout(const std::string& layout) {
  if (layout.empty() || layout == "appid") return std::nullopt;
  return Stop{"unsupported appvar layout", core::log::Field("layout", layout)};
}

std::optional<Stop> checkApplicationSource(const std::string& applicationsFile, bool dev) {
  if (applicationsFile.empty() || dev) return std::nullopt;
  return Stop{"fixture catalog requires DEV_MODE=1", std::nullopt};
}

std::string tenantDocumentsFolder(const std::string& documentRoot, const std::string& tenantUID) {
  // Joining with an empty root would turn "alice" into the absolute "/alice".
  if (documentRoot.empty()) return source::CleanPath(tenantUID);
  return source::CleanPath(documentRoot + "/" + tenantUID);
}

void stop(const Stop& s) {
  if (s.Pair) {
    core::log::Error(s.Message, {*s.Pair});
  } else {
    core::log::Error(s.Message);
  }
  // _exit does not flush stdio buffers, so buffered output would be lost without these calls.
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(1);
}

}  // namespace server
