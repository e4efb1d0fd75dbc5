/*
 * Pins how a failed resolve or probe becomes the pair of codes stored with an instance, and the
 * exact bytes of a tenant's scope key. Two tables feed plain and wrapped errors to
 * classifySourceError and classifyProbeError and compare both fields of the result at once.
 * File-system failures are built from errno values, so these tests touch no directory or store.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "catalog/service.h"
#include "core/context.h"
#include "probe/plan.h"
#include "source/resolver.h"

namespace catalog {
namespace {

// One row for either table. The name only labels a failure; want gives the capability status first
// and the probe error code second.
struct ClassifyCase {
  const char* name;
  core::Error err;
  Classification want;
};

// The source error's code decides, however deep it sits: SOURCE_NOT_READY is found under two
// wrappers. A code without a mapping is passed through into both fields. A bare EACCES carries no
// source code, so here it stays PROBE_FAILED.
TEST(ClassifySourceError, MapsEachCodeFoundThroughWrappers) {
  const ClassifyCase cases[] = {
      {"permission denied", source::Fail(source::kCodePermissionDenied, "source projection target is a symlink"),
       {"SYSTEM_UNSUPPORTED", "SOURCE_PERMISSION_DENIED"}},
      {"projection not visible", source::Fail(source::kCodeProjectionNotVisible, "runtime appvar root is invalid"),
       {"SYSTEM_UNSUPPORTED", "RUNTIME_APPVAR_PROJECTION_NOT_VISIBLE"}},
      {"projection unavailable",
       source::projectionError(core::Errno("lstat", "/root/app", ENOENT)),
       {"SYSTEM_UNSUPPORTED", "SOURCE_PROJECTION_UNAVAILABLE"}},
      {"not ready", source::projectionError(core::Errno("lstat", "/root/app", EIO)),
       {"SYSTEM_UNSUPPORTED", "SOURCE_NOT_READY"}},
      {"instance not found", source::Fail(source::kCodeInstanceNotFound, "unsafe source identifier"),
       {"SOURCE_INSTANCE_NOT_FOUND", "SOURCE_INSTANCE_NOT_FOUND"}},
      {"owner mismatch", source::Fail(source::kCodeOwnerMismatch, "source owner does not match tenant"),
       {"SOURCE_OWNER_MISMATCH", "SOURCE_OWNER_MISMATCH"}},
      {"a code the sync does not know", source::Fail("SOURCE_SOMETHING_NEW", "new"),
       {"SOURCE_SOMETHING_NEW", "SOURCE_SOMETHING_NEW"}},
      {"wrapped twice", core::Wrap("resolve", core::Wrap("instance", source::Fail(source::kCodeNotReady, "busy"))),
       {"SYSTEM_UNSUPPORTED", "SOURCE_NOT_READY"}},
      {"no source error", core::Wrap("resolve", core::Errno("open", "/x", EACCES)), {"PROBE_FAILED", "PROBE_FAILED"}},
      {"plain error", core::New("boom"), {"PROBE_FAILED", "PROBE_FAILED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifySourceError(c.err), c.want);
  }
}

// Unlike the resolver table, this one judges a bare errno: EACCES and EPERM mean permission
// denied, while ENOENT, EIO and ELOOP all count as an unavailable projection. Cancellation shares
// PROBE_TIMEOUT with a passed deadline.
TEST(ClassifyProbeError, FirstMatchingConditionWins) {
  const ClassifyCase cases[] = {
      {"entry limit", probe::ErrEntryLimitExceeded, {"SYSTEM_UNSUPPORTED", "SOURCE_ENTRY_LIMIT_EXCEEDED"}},
      {"entry limit wrapped", core::Wrap("probe", probe::ErrEntryLimitExceeded),
       {"SYSTEM_UNSUPPORTED", "SOURCE_ENTRY_LIMIT_EXCEEDED"}},
      {"cancelled", core::Wrap("walk", core::ErrCanceled), {"PROBE_FAILED", "PROBE_TIMEOUT"}},
      {"deadline", core::ErrDeadlineExceeded, {"PROBE_FAILED", "PROBE_TIMEOUT"}},
      {"access refused", core::Errno("opendir", "/data/app/private", EACCES),
       {"SYSTEM_UNSUPPORTED", "SOURCE_PERMISSION_DENIED"}},
      {"operation not permitted, wrapped", core::Wrap("/data/app/x", core::Errno("fstat", "", EPERM)),
       {"SYSTEM_UNSUPPORTED", "SOURCE_PERMISSION_DENIED"}},
      {"path vanished", core::Errno("lstat", "/data/app/gone", ENOENT),
       {"SYSTEM_UNSUPPORTED", "SOURCE_PROJECTION_UNAVAILABLE"}},
      {"other file-system failure", core::Wrap("/data/app/x", core::Errno("readdir", "/data/app", EIO)),
       {"SYSTEM_UNSUPPORTED", "SOURCE_PROJECTION_UNAVAILABLE"}},
      {"link swapped in", core::Errno("open", "/data/app", ELOOP),
       {"SYSTEM_UNSUPPORTED", "SOURCE_PROJECTION_UNAVAILABLE"}},
      {"anything else", core::New("unexpected"), {"PROBE_FAILED", "PROBE_FAILED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyProbeError(c.err), c.want);
  }
}

TEST(ScopeKey, IsTenantNulAllApps) {
  const std::string key = scopeKey("user-1");
  // The length is spelled out because the literal would otherwise end at its NUL: 6 bytes for the
  // tenant, 1 NUL and 8 for all-apps make 15.
  EXPECT_EQ(key, std::string("user-1\0all-apps", 15));
  // The NUL keeps a tenant from naming another tenant's key.
  EXPECT_NE(scopeKey("a"), scopeKey(std::string("a\0all-apps", 10)));
}

}  // namespace
}  // namespace catalog
