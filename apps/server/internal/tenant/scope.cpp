/*
 * Keeps one user id that is set once and afterwards only confirmed, guarded by a reader/writer
 * lock. The free functions add a null check and forward to the scope. A holder asks its scope
 * first and falls back to the id it copied when built.
 */
#include "tenant/scope.h"

#include <mutex>

namespace tenant {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  // The + 1 is there because e is the last kept character: "  alice\t\n" gives b = 2, e = 6 and a
  // length of 5.
  return s.substr(b, e - b + 1);
}

core::Error Scope::Bind(std::string_view uid) {
  std::string_view id = TrimSpace(uid);
  if (id.empty()) return core::New("tenant UID is required");
  std::unique_lock lock(mu_);
  // The compare and the store happen under one write lock, so of two first
  // binds with different ids exactly one wins.
  if (!uid_.empty() && uid_ != id) return ErrScopeAlreadyBound;
  if (uid_.empty()) uid_.assign(id);
  return {};
}

std::string Scope::UID() const {
  std::shared_lock lock(mu_);
  return uid_;
}

core::Error Bind(Scope* scope, std::string_view uid) {
  if (scope == nullptr) return core::New("tenant scope is nil");
  return scope->Bind(uid);
}

std::string UID(const Scope* scope) { return scope == nullptr ? std::string() : scope->UID(); }

Holder::Holder(std::string_view tenantUID, std::shared_ptr<Scope> scope) : scope_(std::move(scope)) {
  if (scope_) {
    own_ = scope_->UID();
    return;
  }
  own_ = std::string(TrimSpace(tenantUID));
  scope_ = std::make_shared<Scope>();
  // The result can be dropped: the scope is new and the id is not blank, so neither refusal in
  // Bind applies.
  if (!own_.empty()) (void)scope_->Bind(own_);
}

std::string Holder::CurrentTenant() const {
  std::string uid = UID(scope_.get());
  if (!uid.empty()) return uid;
  return std::string(TrimSpace(own_));
}

}  // namespace tenant
