// Pending sign-ins and sessions. Neither the state text nor the session token
// is stored: rows are keyed by their digest, so the database alone cannot
// continue a sign-in or present a session.
#include "domain/signin.h"
#include "persistence/store.h"

namespace persistence {

namespace {
// Returned before a connection is asked for, so a call with an empty tenant runs no SQL.
const core::Error kLoginTenantRequired = core::New("login transaction tenant is required");
}  // namespace

namespace {

// The bound is inclusive, the exact complement of "expires_at > ?" in ConsumeLoginTransaction. A
// row that expires at 100 is, at now = 100, both refused there and deleted here; one that expires
// at 101 is neither.
constexpr const char* kPurgeExpiredLogins = "DELETE FROM oidc_transactions WHERE expires_at <= ?";

// Works on the connection it is handed, so the same insert serves alone or inside the purge's
// transaction. It does not check the tenant: callers must have refused an empty one. A state that
// is already stored fails on the unique key and replaces nothing.
core::Error insertLoginTransaction(Conn& conn, const std::string& state, const domain::LoginTransaction& tx) {
  const std::string& entranceUID = tx.EntranceUID.empty() ? tx.TenantUID : tx.EntranceUID;
  // Held by value because one branch builds a new string. For a tenant "alice" with both entrance
  // fields empty, the row gets "alice" as its entrance and the normal role.
  const std::string entranceRole = tx.EntranceRole.empty() ? std::string(domain::kRoleNormal) : tx.EntranceRole;
  return conn
      .Exec(
          "INSERT INTO oidc_transactions (state_hash, nonce, verifier, return_to, redirect_uri, expires_at, "
          "tenant_uid, entrance_uid, entrance_role) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {hash(state), tx.Nonce, tx.Verifier, tx.ReturnTo, tx.RedirectURI, tx.ExpiresAt, tx.TenantUID, entranceUID,
           entranceRole})
      .err();
}

}  // namespace

core::Error Store::CreateLoginTransaction(const core::Context& ctx, const std::string& state,
                                          const domain::LoginTransaction& tx) {
  if (tx.TenantUID.empty()) return kLoginTenantRequired;
  return WithConn(ctx, [&](Conn& conn) { return insertLoginTransaction(conn, state, tx); });
}

core::Error Store::PurgeAndCreateLoginTransaction(const core::Context& ctx, const std::string& state,
                                                  const domain::LoginTransaction& tx, core::Time now) {
  if (tx.TenantUID.empty()) return kLoginTenantRequired;
  // The purge runs first, so an expired row under the same state is out of the way before the
  // insert. An error from either step undoes both.
  return WithTx(ctx, [&](Conn& conn) {
    if (core::Error err = conn.Exec(kPurgeExpiredLogins, {now}).err()) return err;
    return insertLoginTransaction(conn, state, tx);
  });
}

// An unknown state, another tenant's state, an expired one and one already used all end in
// ErrRecordNotFound; the caller cannot tell them apart.
core::Result<domain::LoginTransaction> Store::ConsumeLoginTransaction(const core::Context& ctx,
                                                                      const std::string& state,
                                                                      const std::string& tenant, core::Time now) {
  if (tenant.empty()) return kLoginTenantRequired;
  return WithConn(ctx, [&](Conn& conn) -> core::Result<domain::LoginTransaction> {
    // Finding and deleting in one statement: of two requests with the same
    // state at most one gets the row. An expired row stays for the purge.
    domain::LoginTransaction tx;
    // Because the statement writes, QueryRow steps on to its end after the callback has run. That
    // end is where the delete is committed, and its failure is returned.
    core::Error err = conn.QueryRow(
        "DELETE FROM oidc_transactions WHERE state_hash = ? AND tenant_uid = ? AND expires_at > ? "
        "RETURNING tenant_uid, entrance_uid, entrance_role, nonce, verifier, return_to, redirect_uri, expires_at",
        {hash(state), tenant, now}, [&](const Row& row) {
          // Indexes follow the RETURNING list, which differs from the column order of the insert;
          // change the two together.
          tx.TenantUID = row.Text(0);
          tx.EntranceUID = row.Text(1);
          tx.EntranceRole = row.Text(2);
          tx.Nonce = row.Text(3);
          tx.Verifier = row.Text(4);
          tx.ReturnTo = row.Text(5);
          tx.RedirectURI = row.Text(6);
          tx.ExpiresAt = row.Instant(7);
        });
    // tx may already be filled here: when the commit fails, the row was read but is still stored,
    // so its values must not be handed out.
    if (err) return err;
    return tx;
  });
}

// The number of deleted rows is dropped, so finding nothing to purge is a success.
core::Error Store::PurgeExpiredLoginTransactions(const core::Context& ctx, core::Time now) {
  return WithConn(
      ctx, [&](Conn& conn) { return conn.Exec(kPurgeExpiredLogins, {now}).err(); });
}

// last_seen_at starts as CreatedAt, bound a second time as the last argument, so a session not yet
// read still has a place in the order of LiveSessions.
core::Error Store::CreateSession(const core::Context& ctx, const std::string& token, const domain::Session& session) {
  const std::string groups = domain::JoinGroups(session.Groups);
  return WithConn(ctx, [&](Conn& conn) {
    return conn
        .Exec(
            "INSERT INTO sessions (session_hash, subject, uid, gateway_uid, name, email, groups_csv, role, "
            "tenant_uid, created_at, expires_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {hash(token), session.Subject, session.UID, session.GatewayUID, session.Name, session.Email, groups,
             session.Role, session.TenantUID, session.CreatedAt, session.ExpiresAt, session.CreatedAt})
        .err();
  });
}

// Expiry is exclusive: a session that expires at 100 is found at 99 and not at 100. An expired row
// is left in the table.
core::Result<domain::Session> Store::Session(const core::Context& ctx, const std::string& token, core::Time now) {
  const std::string key = hash(token);
  return WithConn(ctx, [&](Conn& conn) -> core::Result<domain::Session> {
    // The token alone finds the session: there is no tenant condition.
    domain::Session s;
    core::Error err = conn.QueryRow(
        "SELECT subject, uid, gateway_uid, name, email, groups_csv, role, tenant_uid, created_at, expires_at "
        "FROM sessions WHERE session_hash = ? AND expires_at > ?",
        {key, now}, [&](const Row& row) {
          s.Subject = row.Text(0);
          s.UID = row.Text(1);
          s.GatewayUID = row.Text(2);
          s.Name = row.Text(3);
          s.Email = row.Text(4);
          s.Groups = domain::SplitGroups(row.Text(5));
          s.Role = row.Text(6);
          s.TenantUID = row.Text(7);
          s.CreatedAt = row.Instant(8);
          s.ExpiresAt = row.Instant(9);
        });
    // Leaving here keeps last_seen_at unchanged for a session that was not found or could not be
    // read.
    if (err) return err;
    // Recording the last use is best effort and never changes the answer.
    (void)conn.Exec("UPDATE sessions SET last_seen_at = ? WHERE session_hash = ?", {now, key});
    return s;
  });
}

// Deleting a token that has no row succeeds, so signing out twice is no error.
core::Error Store::DeleteSession(const core::Context& ctx, const std::string& token) {
  return WithConn(
      ctx, [&](Conn& conn) { return conn.Exec("DELETE FROM sessions WHERE session_hash = ?", {hash(token)}).err(); });
}

// Gives digests, not tokens, so an entry cannot be passed back to Session or DeleteSession, which
// would hash it again. Reading the list leaves last_seen_at alone.
core::Result<std::vector<domain::SessionKey>> Store::LiveSessions(const core::Context& ctx, core::Time now,
                                                                 size_t limit) {
  return WithConn(ctx, [&](Conn& conn) -> core::Result<std::vector<domain::SessionKey>> {
    std::vector<domain::SessionKey> out;
    // Expiry only breaks ties between equal last uses. The limit applies after sorting, so it
    // drops the sessions unused for longest.
    core::Error err = conn.Query(
        "SELECT session_hash, gateway_uid, expires_at FROM sessions WHERE expires_at > ? "
        "ORDER BY last_seen_at DESC, expires_at DESC LIMIT ?",
        {now, static_cast<int64_t>(limit)}, [&](const Row& row) {
          out.push_back(domain::SessionKey{row.Text(0), row.Text(1), row.Instant(2)});
        });
    // Rows collected before a failure are discarded; a partial list is not returned.
    if (err) return err;
    return out;
  });
}

}  // namespace persistence
