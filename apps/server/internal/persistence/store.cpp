#include "persistence/store.h"

#include <filesystem>

#include "core/files.h"
#include "persistence/migrations.h"

namespace persistence {

core::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  if (path.empty()) return core::New("control database path is required");
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (core::Error err = core::MkdirAll(dir, 0700)) return core::Wrap("create control database directory", err);
  }
  auto conn = Conn::Open(path);
  if (!conn) return core::Wrap("open control database", conn.error());
  // The conn closes itself on every failure below.
  if (core::Error err = migrate(**conn, migrations().back().version)) return err;
  return std::unique_ptr<Store>(new Store(std::move(*conn)));
}

Store::~Store() { (void)Close(); }

core::Error Store::Close() {
  std::lock_guard lock(mu_);
  if (!conn_) return core::Error();
  core::Error err = conn_->Close();
  conn_.reset();
  return err;
}

}  // namespace persistence
