/*
 * Checks how an error chain is reduced to one job error code, and what a wrapped failure prints
 * and unwraps to. The chains are built in memory with the real Fail, Wrap and Make helpers, so no
 * engine or database is needed.
 */
#include "backup/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "source/resolver.h"

namespace backup {
namespace {

TEST(ErrorsTest, Code) {
  const core::Error srcErr = source::Fail(source::kCodeOwnerMismatch, "source owner does not match tenant");
  struct Case {
    std::string name;
    core::Error err;
    std::string code;
  };
  // The rows pit one rule against the next: a coded error beats the cancellation or deadline
  // inside it, and plain wrapping hides neither. The last row shows that the text alone does not
  // make an error a cancellation.
  const std::vector<Case> cases = {
      {"EngineAroundSource", Fail(kCodePrecheckFailed, srcErr), "BACKUP_PRECHECK_FAILED"},
      {"EngineAroundCancel", Fail(kCodeSQLiteSnapshotFailed, core::ErrCanceled), "SQLITE_SNAPSHOT_FAILED"},
      {"EngineAroundDeadline", Fail(kCodeStorageWriteFailed, core::Wrap("write", core::ErrDeadlineExceeded)),
       "STORAGE_WRITE_FAILED"},
      {"OutermostEngineWins", core::Wrap("run", Fail(kCodeArchiveWriteFailed, Fail(kCodeSourceReadFailed, "read"))),
       "ARCHIVE_WRITE_FAILED"},
      {"SourceWrapped", core::Wrap("resolve", srcErr), "SOURCE_OWNER_MISMATCH"},
      {"SourceAroundDeadline", core::Make<source::Error>("SOURCE_NOT_READY", core::ErrDeadlineExceeded),
       "SOURCE_NOT_READY"},
      {"BareCancel", core::ErrCanceled, "BACKUP_CANCELLED"},
      {"WrappedCancel", core::Wrap("copy", core::ErrCanceled), "BACKUP_CANCELLED"},
      {"BareDeadline", core::ErrDeadlineExceeded, "BACKUP_TIMED_OUT"},
      {"WrappedDeadline", core::Wrap("step", core::ErrDeadlineExceeded), "BACKUP_TIMED_OUT"},
      {"Plain", core::New("disk on fire"), "BACKUP_FAILED"},
      {"SameTextIsNotCancel", core::New("context canceled"), "BACKUP_FAILED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Code(c.err), c.code) << c.name;
  }
}

TEST(ErrorsTest, TextAndUnwrap) {
  const core::Error cause = core::New("no space left");
  const core::Error err = Fail(kCodeStorageWriteFailed, cause);
  EXPECT_EQ(err.Text(), "STORAGE_WRITE_FAILED: no space left");
  EXPECT_TRUE(core::Is(err, cause));
  EXPECT_EQ(err.Unwrap(), cause);
  // The cause is never empty.
  const core::Error bare = Fail(kCodeQueueFull, core::Error());
  // Must stop the test on null, since the next line dereferences the same lookup.
  ASSERT_NE(core::As<Error>(bare), nullptr);
  EXPECT_TRUE(core::As<Error>(bare)->Err);
  // The code appears twice: once as the prefix, once as the text of the cause that Fail made from
  // it.
  EXPECT_EQ(bare.Text(), "BACKUP_QUEUE_FULL: BACKUP_QUEUE_FULL");
}

}  // namespace
}  // namespace backup
