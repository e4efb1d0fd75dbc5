// Records of sign-in. Neither has a JSON form: they live only in the control
// database and in the sign-in manager.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "domain/types.h"

namespace domain {

// A pending OpenID Connect sign-in, stored under the digest of its state text.
struct LoginTransaction {
  std::string TenantUID;    // required
  std::string EntranceUID;  // platform user that started the sign-in; empty is stored as TenantUID
  Role EntranceRole;        // empty is stored as kRoleNormal
  std::string Nonce;
  std::string Verifier;  // PKCE code verifier
  std::string ReturnTo;
  std::string RedirectURI;
  core::Time ExpiresAt;  // no longer consumable after this instant
};

// A signed-in user, stored under the digest of its session token.
struct Session {
  std::string Subject;     // subject of the identity token
  std::string UID;         // user id of the signed-in user
  std::string GatewayUID;  // platform user id the gateway reported at sign-in
  std::string Name;
  std::string Email;
  std::vector<std::string> Groups;  // stored joined by JoinGroups
  domain::Role Role;  // qualified: the member name hides the type
  std::string TenantUID;
  core::Time CreatedAt;  // also the first last-seen time
  core::Time ExpiresAt;
};

// What names a stored session without its token: the digest of the token
// that keys it, its gateway user and its expiry.
struct SessionKey {
  std::string TokenDigest;
  std::string GatewayUID;
  core::Time ExpiresAt;
};

// The stored form of Session::Groups: the names joined with ",". A group name
// therefore cannot hold a comma; one that does reads back as several groups.
std::string JoinGroups(const std::vector<std::string>& groups);
// Splits a stored groups text on ","; an empty text gives no groups (not one
// empty group).
std::vector<std::string> SplitGroups(std::string_view stored);

}  // namespace domain
