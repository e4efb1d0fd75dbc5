/*
 * Runs the sign-in and session methods of the store against a database and checks both what they
 * return and what the tables hold afterwards. Time is passed in as At(n), so each expiry boundary
 * is hit exactly and no test waits. Login transactions are covered first: single use, tenant
 * binding, a failing commit, digests, purging and defaults. Sessions follow with round trip,
 * expiry, deletion and the order of the live list. Raw queries through One and Dump look past the
 * store's own methods, which could not show a row that was kept, rolled back or stored in clear.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "persistence/store_fixture.h"

namespace persistence {
namespace {

using testing::At;
using testing::ErrText;

class SignInTest : public testing::StoreTest {
 protected:
  // Fills every field with a distinct value, so that two columns swapped in the insert or the read
  // show up. With an empty tenant the entrance is still "entrance-", which leaves the tenant as
  // the only missing field.
  domain::LoginTransaction Tx(const std::string& tenant, int64_t expires) {
    domain::LoginTransaction tx;
    tx.TenantUID = tenant;
    tx.EntranceUID = "entrance-" + tenant;
    tx.EntranceRole = "ADMIN";
    tx.Nonce = "nonce";
    tx.Verifier = "verifier";
    tx.ReturnTo = "/plans";
    tx.RedirectURI = "https://box/auth/callback";
    tx.ExpiresAt = At(expires);
    return tx;
  }
};

TEST_F(SignInTest, LoginTransactionIsConsumedOnceAndOnlyByItsTenant) {
  ASSERT_FALSE(store().CreateLoginTransaction(ctx, "state-1", Tx("alice", 60)));

  // The wrong tenant goes first on purpose: had this attempt deleted the row, the consume by
  // "alice" below would fail.
  auto wrongTenant = store().ConsumeLoginTransaction(ctx, "state-1", "bob", At(0));
  EXPECT_TRUE(core::Is(wrongTenant.err(), ErrRecordNotFound)) << ErrText(wrongTenant.err());

  auto first = store().ConsumeLoginTransaction(ctx, "state-1", "alice", At(0));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->TenantUID, "alice");
  EXPECT_EQ(first->EntranceUID, "entrance-alice");
  EXPECT_EQ(first->EntranceRole, "ADMIN");
  EXPECT_EQ(first->Nonce, "nonce");
  EXPECT_EQ(first->Verifier, "verifier");
  EXPECT_EQ(first->ReturnTo, "/plans");
  EXPECT_EQ(first->RedirectURI, "https://box/auth/callback");
  EXPECT_EQ(first->ExpiresAt, At(60));

  // Same arguments and same instant as the successful call, so only the deletion can explain the
  // refusal.
  auto second = store().ConsumeLoginTransaction(ctx, "state-1", "alice", At(0));
  EXPECT_TRUE(core::Is(second.err(), ErrRecordNotFound)) << ErrText(second.err());
}

TEST_F(SignInTest, ConsumeWhoseCommitFailsLeavesTheTransactionForOneLaterUse) {
  ASSERT_FALSE(store().CreateLoginTransaction(ctx, "state-1", Tx("alice", 60)));
  // From here a delete on this table runs but its commit fails. The row has then already been
  // returned by the statement, which is the case where ignoring the end of the statement would
  // report a success.
  FailCommitsAfter("DELETE", "oidc_transactions");
  auto failed = store().ConsumeLoginTransaction(ctx, "state-1", "alice", At(0));
  ASSERT_FALSE(failed) << "a consume that was not stored was reported as done";
  EXPECT_EQ(SQLiteCode(failed.error()), SQLITE_CONSTRAINT_FOREIGNKEY) << failed.error().Text();
  // The failed commit took the delete back, so the sign-in can still be completed.
  EXPECT_EQ(One("SELECT COUNT(*) FROM oidc_transactions"), "1");

  // With commits working again the same state must succeed exactly once; the failed attempt
  // neither used it up nor made it reusable.
  StopFailingCommits("oidc_transactions");
  auto first = store().ConsumeLoginTransaction(ctx, "state-1", "alice", At(0));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Nonce, "nonce");
  auto second = store().ConsumeLoginTransaction(ctx, "state-1", "alice", At(0));
  EXPECT_TRUE(core::Is(second.err(), ErrRecordNotFound)) << ErrText(second.err());
}

TEST_F(SignInTest, StateIsStoredOnlyAsItsDigest) {
  ASSERT_FALSE(store().CreateLoginTransaction(ctx, "secret-state", Tx("alice", 60)));
  // Checked from both sides: the key column holds the digest, and no row is keyed by the clear
  // text.
  EXPECT_EQ(One("SELECT state_hash FROM oidc_transactions"), hash("secret-state"));
  EXPECT_EQ(One("SELECT COUNT(*) FROM oidc_transactions WHERE state_hash = 'secret-state'"), "0");

  // The same state twice breaks the key and is the database's own error.
  core::Error again = store().CreateLoginTransaction(ctx, "secret-state", Tx("alice", 60));
  EXPECT_TRUE(IsUniqueViolation(again)) << ErrText(again);
}

TEST_F(SignInTest, ExpiryIsExclusiveAndPurgeRemovesOnlyExpired) {
  // The two expiries lie on either side of the boundary at now = 100: the first is expired at that
  // instant, the second has one second left.
  ASSERT_FALSE(store().CreateLoginTransaction(ctx, "at-now", Tx("alice", 100)));
  ASSERT_FALSE(store().CreateLoginTransaction(ctx, "later", Tx("alice", 101)));

  auto expired = store().ConsumeLoginTransaction(ctx, "at-now", "alice", At(100));
  EXPECT_TRUE(core::Is(expired.err(), ErrRecordNotFound)) << ErrText(expired.err());
  // A failed consume does not delete an expired row; the purge does.
  EXPECT_EQ(One("SELECT COUNT(*) FROM oidc_transactions"), "2");

  ASSERT_FALSE(store().PurgeExpiredLoginTransactions(ctx, At(100)));
  // Comparing the whole list shows both that "at-now" is gone and that "later" was kept.
  EXPECT_EQ(Dump("SELECT state_hash FROM oidc_transactions"), std::vector<std::string>{hash("later")});
  EXPECT_TRUE(store().ConsumeLoginTransaction(ctx, "later", "alice", At(100)));
}

// The purge and the new transaction are one: an insert that fails leaves
// the expired rows too.
TEST_F(SignInTest, PurgeAndCreateIsOneTransaction) {
  // At now = 200 "old" is expired and "taken" is not. The purge therefore deletes "old" but leaves
  // "taken", and the insert clashes with it.
  ASSERT_FALSE(store().CreateLoginTransaction(ctx, "old", Tx("alice", 100)));
  ASSERT_FALSE(store().CreateLoginTransaction(ctx, "taken", Tx("alice", 500)));
  core::Error clash = store().PurgeAndCreateLoginTransaction(ctx, "taken", Tx("alice", 900), At(200));
  EXPECT_TRUE(IsUniqueViolation(clash)) << ErrText(clash);
  // Two rows mean that "old" came back: its deletion was rolled back together with the failed
  // insert.
  EXPECT_EQ(One("SELECT COUNT(*) FROM oidc_transactions"), "2");

  // The same call with an unused state commits both halves: "old" goes and "new" can be consumed.
  ASSERT_FALSE(store().PurgeAndCreateLoginTransaction(ctx, "new", Tx("alice", 900), At(200)));
  EXPECT_EQ(One("SELECT COUNT(*) FROM oidc_transactions WHERE state_hash = ?", {hash("old")}), "0");
  auto got = store().ConsumeLoginTransaction(ctx, "new", "alice", At(200));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->EntranceUID, "entrance-alice");
  EXPECT_EQ(got->ReturnTo, "/plans");
  // The live row outlasted both the clash and the purge.
  EXPECT_TRUE(store().ConsumeLoginTransaction(ctx, "taken", "alice", At(200)));
  EXPECT_EQ(ErrText(store().PurgeAndCreateLoginTransaction(ctx, "s", Tx("", 60), At(0))),
            "login transaction tenant is required");
}

TEST_F(SignInTest, TenantIsRequiredAndEntranceDefaults) {
  EXPECT_EQ(ErrText(store().CreateLoginTransaction(ctx, "s", Tx("", 60))), "login transaction tenant is required");
  // No row exists under "s", so the tenant error rather than ErrRecordNotFound shows that the
  // check comes before the lookup.
  EXPECT_EQ(ErrText(store().ConsumeLoginTransaction(ctx, "s", "", At(0)).err()),
            "login transaction tenant is required");

  // Tx fills both entrance fields, so they are cleared to reach the defaults. These are applied on
  // insert, and the consume reads them back from the row.
  auto tx = Tx("alice", 60);
  tx.EntranceUID.clear();
  tx.EntranceRole.clear();
  ASSERT_FALSE(store().CreateLoginTransaction(ctx, "s", tx));
  auto got = store().ConsumeLoginTransaction(ctx, "s", "alice", At(0));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->EntranceUID, "alice");
  EXPECT_EQ(got->EntranceRole, "NORMAL");
}

TEST_F(SignInTest, SessionRoundTripsByTokenDigestOnly) {
  struct Case {
    std::string token;
    std::vector<std::string> groups;
  };
  // No group, two and one: the empty list must come back empty, not as a list with one empty name.
  const std::vector<Case> cases = {{"token-none", {}}, {"token-two", {"admins", "family"}}, {"token-one", {"x"}}};
  for (const auto& c : cases) {
    domain::Session s;
    s.Subject = "sub";
    s.UID = "alice";
    s.GatewayUID = "gw-alice";
    s.Name = "Alice";
    s.Email = "alice@example.com";
    s.Groups = c.groups;
    s.Role = "ADMIN";
    s.TenantUID = "tenant-" + c.token;  // the lookup has no tenant condition
    s.CreatedAt = At(0);
    s.ExpiresAt = At(3600);
    // Before any read, the last use must equal the creation time.
    ASSERT_FALSE(store().CreateSession(ctx, c.token, s));
    EXPECT_EQ(One("SELECT last_seen_at FROM sessions WHERE session_hash = ?", {hash(c.token)}),
              std::to_string(unix(At(0))));

    // Read at 10 rather than 0, so that the new last use differs from the value stored at
    // creation.
    auto got = store().Session(ctx, c.token, At(10));
    ASSERT_TRUE(got) << c.token << ": " << got.error().Text();
    EXPECT_EQ(got->Groups, c.groups) << c.token;
    EXPECT_EQ(got->Subject, "sub");
    EXPECT_EQ(got->UID, "alice");
    EXPECT_EQ(got->GatewayUID, "gw-alice");
    EXPECT_EQ(got->Name, "Alice");
    EXPECT_EQ(got->Email, "alice@example.com");
    EXPECT_EQ(got->Role, "ADMIN");
    EXPECT_EQ(got->TenantUID, "tenant-" + c.token);
    EXPECT_EQ(got->CreatedAt, At(0));
    EXPECT_EQ(got->ExpiresAt, At(3600));
    // The read records its instant as the last use.
    EXPECT_EQ(One("SELECT last_seen_at FROM sessions WHERE session_hash = ?", {hash(c.token)}),
              std::to_string(unix(At(10))));
  }
  // All the tokens used above begin with "token", so this pattern would match any that was stored
  // in clear.
  EXPECT_EQ(One("SELECT COUNT(*) FROM sessions WHERE session_hash LIKE 'token%'"), "0");
}

TEST_F(SignInTest, SessionIsGoneWhenExpiredDeletedOrUnknown) {
  domain::Session s;
  s.TenantUID = "alice";
  s.CreatedAt = At(0);
  s.ExpiresAt = At(100);
  ASSERT_FALSE(store().CreateSession(ctx, "tok", s));

  struct Case {
    const char* name;
    std::string token;
    int64_t now;
  };
  // The unknown token is tried at 0, when the stored session is live, so only the token can be the
  // cause. The other two cases use the right token and differ in time alone.
  for (const Case& c :
       {Case{"expiry equals now", "tok", 100}, Case{"after expiry", "tok", 500}, Case{"unknown token", "other", 0}}) {
    auto got = store().Session(ctx, c.token, At(c.now));
    EXPECT_TRUE(core::Is(got.err(), ErrRecordNotFound)) << c.name << ": " << ErrText(got.err());
  }
  // Still found at 99, after the reads at 100 and 500: a refused read does not delete the row.
  ASSERT_TRUE(store().Session(ctx, "tok", At(99)));

  ASSERT_FALSE(store().DeleteSession(ctx, "tok"));
  // Read at 0, well before the expiry, so that the deletion is the only reason for the miss.
  EXPECT_TRUE(core::Is(store().Session(ctx, "tok", At(0)).err(), ErrRecordNotFound));
  EXPECT_FALSE(store().DeleteSession(ctx, "never-stored"));
}

TEST_F(SignInTest, LiveSessionsAreTheUnexpiredByDigestMostRecentlyUsedFirst) {
  // All four share one creation time, so their last uses tie until one is read. They are inserted
  // by rising expiry, the reverse of the order expected for ties, so insertion order cannot pass
  // for the right one.
  for (auto [token, expires] : {std::pair{"gone", 100}, std::pair{"soon", 200}, std::pair{"late", 300},
                                std::pair{"later", 400}}) {
    domain::Session s;
    s.GatewayUID = std::string("gw-") + token;
    s.TenantUID = "alice";
    s.CreatedAt = At(0);
    s.ExpiresAt = At(expires);
    ASSERT_FALSE(store().CreateSession(ctx, token, s));
  }
  // The session signed in first is the one still in use.
  ASSERT_TRUE(store().Session(ctx, "soon", At(50)));
  // "gone" expires exactly at 100 and is left out. "soon" was used at 50 and the others at 0, so
  // it leads despite its earlier expiry.
  auto live = store().LiveSessions(ctx, At(100), 10);
  ASSERT_TRUE(live) << live.error().Text();
  ASSERT_EQ(live->size(), 3u);
  EXPECT_EQ((*live)[0].TokenDigest, hash("soon"));
  EXPECT_EQ((*live)[0].GatewayUID, "gw-soon");
  EXPECT_EQ((*live)[0].ExpiresAt, At(200));
  // Unused since their sign-in: the latest expiry first.
  EXPECT_EQ((*live)[1].TokenDigest, hash("later"));
  EXPECT_EQ((*live)[2].TokenDigest, hash("late"));
  // With room for one, the entry kept must be the most recently used, which shows that sorting
  // precedes the limit.
  auto one = store().LiveSessions(ctx, At(100), 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].TokenDigest, hash("soon"));
  // Listing them is no use of them.
  EXPECT_EQ(One("SELECT last_seen_at FROM sessions WHERE session_hash = ?", {hash("late")}),
            std::to_string(unix(At(0))));
}

}  // namespace
}  // namespace persistence
