// The process-wide tenant scope: the platform user whose data this process
// serves. Created once, unbound, at start-up and shared by reference with
// every service that does tenant work; the first successful Bind fixes the
// user for the life of the process.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tenant {

// Bind to another user than the bound one.
inline const core::Error ErrScopeAlreadyBound = core::Sentinel("tenant scope is already bound to another user");

// Thread-safe: any thread may call Bind and UID at any time. The scope's lock
// is the last in any lock order: no other lock is taken while it is held, and
// callers must not hold one of theirs while calling in.
class Scope {
 public:
  Scope() = default;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Binds to the id with surrounding white space removed, or confirms the
  // existing binding to that exact id (case-sensitive). A blank id fails with
  // "tenant UID is required", another id with ErrScopeAlreadyBound; neither
  // changes the scope.
  core::Error Bind(std::string_view uid);

  // The bound id, or empty text while unbound.
  std::string UID() const;

 private:
  mutable std::shared_mutex mu_;
  std::string uid_;
};

// The same operations on a scope that may be absent: Bind fails with
// "tenant scope is nil", UID gives empty text.
core::Error Bind(Scope* scope, std::string_view uid);
std::string UID(const Scope* scope);

// The tenant convention of the services that hold a scope: built with a
// tenant id and optionally the shared scope. With the shared scope, the id is
// the scope's UID at build time (empty at start-up); without one, a private
// scope already bound to the trimmed id is made.
class Holder {
 public:
  Holder(std::string_view tenantUID, std::shared_ptr<Scope> scope);

  // The scope's UID when bound, else the holder's own id. No tenant work is
  // done while this is empty.
  std::string CurrentTenant() const;
  const std::shared_ptr<Scope>& scope() const { return scope_; }

 private:
  std::shared_ptr<Scope> scope_;
  std::string own_;
};

// The text without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace tenant
