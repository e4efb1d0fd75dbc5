/*
 * Opens the control database ready for use, closes it, and logs refused writes. Opening runs in
 * order: directory, connection, migrations, and only then is a Store built, so callers never get
 * one with an outdated schema.
 */
#include "persistence/store.h"

#include <filesystem>

#include "core/files.h"
#include "core/log.h"
#include "persistence/migrations.h"

namespace persistence {

core::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  if (path.empty()) return core::New("control database path is required");
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, so there is no directory to create.
  if (!dir.empty()) {
    if (core::Error err = core::MkdirAll(dir, 0700)) return core::Wrap("create control database directory", err);
  }
  auto conn = Conn::Open(path);
  if (!conn) return core::Wrap("open control database", conn.error());
  // The conn closes itself on every failure below.
  if (core::Error err = migrate(**conn, migrations().back().version)) return err;
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<Store>(new Store(std::move(*conn)));
}

Store::~Store() { (void)Close(); }

void Store::logFailedWrite(std::string_view function, const std::string& message) {
  // "core::Error persistence::Store::CreateBatch(const core::Context&, ...)"
  // becomes "CreateBatch".
  std::string_view op = function.substr(0, function.find('('));
  if (size_t colon = op.rfind("::"); colon != std::string_view::npos) op.remove_prefix(colon + 2);
  if (size_t blank = op.rfind(' '); blank != std::string_view::npos) op.remove_prefix(blank + 1);
  core::log::Error("control database write failed", {{"operation", op}, {"error", message}});
}

// Waits for a running call to release the mutex. The connection is dropped even if closing it
// fails; a second Close then returns no error.
core::Error Store::Close() {
  std::lock_guard lock(mu_);
  if (!conn_) return core::Error();
  core::Error err = conn_->Close();
  conn_.reset();
  return err;
}

}  // namespace persistence
