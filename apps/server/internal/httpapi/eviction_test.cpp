// Who gives way at the connection limit, over a table of connections'
// states: no sockets, no clock.
#include "httpapi/eviction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace httpapi {
namespace {

using phase = evictionState::phase;
using std::chrono::milliseconds;

// One fixed instant for the whole table, so no row depends on when or how fast the test runs. An
// hour past the clock's epoch is far more than the largest age used, 9500 ms, so every past time
// here still lies after the epoch, which is what a time point left unset would hold.
const evictionClock::time_point kNow = evictionClock::time_point{} + std::chrono::hours(1);
// For ages, and for deadlines that have run out: ago(1) as giveWayBy is one millisecond past.
evictionClock::time_point ago(int ms) { return kNow - milliseconds(ms); }
// For deadlines still ahead: in(1000) leaves a connection one second to end.
evictionClock::time_point in(int ms) { return kNow + milliseconds(ms); }

// A connection made bornAgo ms ago, in phase p for sinceAgo ms.
evictionState conn(phase p, std::string_view session, int bornAgo, int sinceAgo) {
  // Starts from the defaults: no newcomer, no write under way, not asked to give way. A sending
  // connection made here therefore has no taken, as between two pieces of a stream, and the row on
  // that expects it to be asked, not closed, even after 9000 ms.
  evictionState s;
  s.at = p;
  // A view, not a copy: the keys in the table are string literals, which outlive the states copied
  // into the rows.
  s.session = session;
  // Age and time in phase are set apart, so that rows can show which of them decides. Beyond the
  // share it is age: 9000 ms old and idle for 10 goes before 1000 ms old and idle for 9000. Within
  // the share it is the wait: an answer stalled for 5000 ms goes before an older connection idle
  // for 4000.
  s.born = ago(bornAgo);
  s.since = ago(sinceAgo);
  return s;
}
// An answer being written, whose client last took some of it takenAgo ms ago.
evictionState answer(std::string_view session, int bornAgo, int takenAgo) {
  // The phase began at birth, so only taken tells whether the answer moves. With 9000 and 2000 it
  // has been sending for 9 s and still counts as moving under the 3 s grace; with 9000 and 3000 it
  // has stalled, since exactly 3 s are enough.
  evictionState s = conn(phase::sending, session, bornAgo, bornAgo);
  s.taken = ago(takenAgo);
  return s;
}
evictionState newcomer(int bornAgo) {
  // Birth and start of the phase coincide, so its moment runs out at the same point counted from
  // either.
  evictionState s = conn(phase::open, "", bornAgo, bornAgo);
  // The flag is what earns the moment: newcomer(100) is kept with 250 ms allowed and newcomer(300)
  // is closed, while a connection idle for 100 ms without the flag is closed at once where no
  // session protects it.
  s.newcomer = true;
  return s;
}
// Works on a copy, so it can wrap what the other helpers return: a request being handled or an
// answer being written.
evictionState askedBy(evictionState s, evictionClock::time_point by) {
  // The same field leads to opposite results. With time left, the connection counts as room about
  // to come free and nothing is closed; with the time past, it can be closed itself, even while
  // its answer moves, unless it is within its session's share and another session holds more.
  s.giveWayBy = by;
  return s;
}

// One case: what goes into chooseEviction and what must come out. No row fills both close and ask,
// as busy connections are asked only when none is closed.
struct row {
  // Printed with a failed check; the checks are shared by all rows, so this is what tells which
  // one failed.
  std::string what;
  // With a share of 2 and four busy connections of one session, 4 - 2 = 2 are asked. A connection
  // idle for 50 ms is closed when its session holds three against a share of 2, but is still
  // within its moment, and kept, when the share is 3.
  size_t share;
  // The expected results name connections by their index here, so a state put in front of others
  // shifts those numbers.
  std::vector<evictionState> states;
  std::optional<size_t> close;
  // In the order in which they are to be asked, which need not be that of the indices.
  std::vector<size_t> ask;
  // Newcomers that wait to be taken.
  size_t waiting = 1;
};

// Each row is one independent call. Many rows also hold a connection that a different rule would
// pick, so that rules applied in the wrong order show up and not only missing ones; keep such
// bystanders when changing a row.
TEST(EvictionTest, WhoGivesWay) {
  // Stays empty: as the expected close it says that no connection may be closed, whether others
  // are asked or nothing happens at all.
  const std::optional<size_t> none;
  // In the row where three wait, a and b hold three connections each and c one. b connected last
  // (6000 ms ago against 7000), so its oldest, 3, is asked first; now a would hold three and b
  // two, so a gives 0; at two each b is next again with 4: {3, 0, 4}. In the row after it one of
  // a's is ending already, so two more are needed: b with three gives 3, then at two each gives 4.
  // Rows without a last value have one newcomer waiting.
  const std::vector<row> rows = {
      // Without a session: first, the oldest first.
      {"an idle client without a session before a session's idle one", 4,
       {conn(phase::open, "a", 9000, 5000), conn(phase::open, "", 2000, 1000)}, 1, {}},
      {"of those without a session the oldest", 4,
       {conn(phase::open, "", 2000, 10), conn(phase::lingering, "", 3000, 10), conn(phase::open, "", 1000, 900)},
       1, {}},
      {"a newcomer has a moment to send its first request, and a session's idle one waits for it", 4,
       {newcomer(100), conn(phase::open, "a", 9000, 5000)}, none, {}},
      {"a newcomer past its moment goes", 4, {newcomer(300), conn(phase::open, "a", 9000, 5000)}, 0, {}},
      {"busy ones without a session are asked to give way; the session's idle one stays", 4,
       {conn(phase::handling, "", 3000, 10), answer("", 2000, 100), conn(phase::open, "a", 9000, 5000)}, none,
       {0, 1}},
      {"asked and not ended in time", 4,
       {askedBy(conn(phase::handling, "", 3000, 2500), ago(1)), conn(phase::open, "a", 9000, 5000)}, 0, {}},
      {"asked, with time left: nothing else goes", 4,
       {askedBy(answer("", 3000, 10), in(1000)), conn(phase::open, "a", 9000, 5000)}, none, {}},
      {"an answer without a session that stalled goes", 4,
       {answer("", 3000, 3000), conn(phase::handling, "", 5000, 10)}, 0, {}},
      {"waiting for a place: the last in line is answered 503 before anyone is asked", 4,
       {conn(phase::waiting, "", 3000, 2000), conn(phase::waiting, "", 4000, 500), conn(phase::handling, "", 5000, 10)},
       1, {}},

      // Only sessions' connections within their shares.
      {"a moving download stays, the idle connection goes", 4,
       {answer("a", 9000, 2000), conn(phase::open, "a", 5000, 1000)}, 1, {}},
      {"a moving download, a request in service, one just answered: none is closed; the largest session's oldest in "
       "service is asked", 4,
       {answer("a", 9000, 2000), conn(phase::handling, "a", 5000, 9000), conn(phase::open, "b", 5000, 100)}, none, {0}},
      {"a stalled download goes", 4, {answer("a", 9000, 3000), conn(phase::handling, "a", 5000, 100)}, 0, {}},
      {"between the pieces of a stream it is not closed but asked", 4, {conn(phase::sending, "a", 9000, 9000)}, none,
       {0}},
      {"the largest session's that has waited longest; a smaller one's stays though it waited longer", 4,
       {conn(phase::open, "a", 9000, 2000), conn(phase::open, "b", 1000, 5000), conn(phase::lingering, "a", 900, 10)},
       0, {}},
      {"of equally large sessions the one that connected last, though the other's waited longer", 4,
       {conn(phase::open, "a", 9000, 5000), conn(phase::open, "b", 1000, 2000)}, 1, {}},
      {"a stalled answer waited since the client last took some", 4,
       {conn(phase::open, "a", 9000, 4000), answer("a", 8000, 5000)}, 1, {}},
      {"the last in line for a place, when nothing else goes", 4,
       {conn(phase::waiting, "a", 9000, 5000), conn(phase::waiting, "a", 9000, 1000), conn(phase::handling, "a", 9000, 9000)},
       1, {}},

      // A session beyond its share gives way like those without one, after
      // them.
      {"beyond the share busy ones are asked, only as many as are beyond it, the oldest", 2,
       {conn(phase::handling, "a", 3000, 10), answer("a", 9000, 100), conn(phase::handling, "a", 1000, 10),
        conn(phase::handling, "a", 5000, 10), conn(phase::open, "b", 9000, 5000)},
       none, {1, 3}},
      {"one already giving way counts", 1,
       {askedBy(conn(phase::handling, "a", 9000, 10), in(1000)), conn(phase::handling, "a", 3000, 10),
        conn(phase::handling, "a", 5000, 10)},
       none, {2}},
      {"beyond the share a connection just answered has no moment", 2,
       {conn(phase::waiting, "", 9000, 10), conn(phase::handling, "a", 9000, 10), conn(phase::open, "a", 100, 50),
        conn(phase::handling, "a", 9000, 10)},
       2, {}},
      {"those without a session first, though younger", 1,
       {conn(phase::open, "a", 9000, 5000), conn(phase::open, "a", 9000, 5000), conn(phase::open, "", 100, 100)}, 2,
       {}},
      {"beyond the share the oldest goes", 1,
       {conn(phase::open, "a", 5000, 5000), conn(phase::open, "a", 9000, 10), conn(phase::open, "a", 1000, 9000)}, 1,
       {}},
      {"beyond the share an answer asked and not ended in time", 1,
       {askedBy(answer("a", 9000, 10), ago(1)), conn(phase::handling, "a", 3000, 10)}, 0, {}},
      {"another session's idle connection stays while one session's flood gives way", 2,
       {conn(phase::handling, "a", 9000, 10), conn(phase::handling, "a", 8000, 10), conn(phase::handling, "a", 7000, 10),
        conn(phase::open, "b", 9500, 9000)},
       none, {0}},
      {"... and stays while the flood's connections asked to give way end", 2,
       {askedBy(conn(phase::handling, "a", 9000, 10), in(500)), conn(phase::handling, "a", 8000, 10),
        conn(phase::handling, "a", 7000, 10), conn(phase::open, "b", 9500, 9000)},
       none, {}},
      {"within its share again, an answer asked before is not cut while a larger session holds more", 3,
       {askedBy(answer("a", 9000, 10), ago(1)), conn(phase::handling, "a", 3000, 10), conn(phase::handling, "b", 500, 10),
        conn(phase::handling, "b", 800, 10), conn(phase::handling, "b", 600, 10)},
       none, {3}},
      {"... but as the largest, asked and not ended in time, it goes", 2,
       {askedBy(answer("a", 9000, 10), ago(1)), conn(phase::handling, "a", 3000, 10)}, 0, {}},

      // Sessions within their shares hold every connection: the one that
      // holds the most gives way.
      {"all in service: the largest session's oldest is asked, an older one of a smaller session is not", 3,
       {conn(phase::handling, "a", 5000, 10), answer("a", 4000, 10), conn(phase::open, "a", 100, 50),
        conn(phase::handling, "b", 9000, 10), conn(phase::handling, "b", 8000, 10), conn(phase::handling, "c", 9500, 10)},
       none, {0}},
      {"a small session's idle connection stays while a larger one's are in service", 3,
       {conn(phase::open, "b", 9000, 9000), conn(phase::handling, "a", 5000, 10), conn(phase::handling, "a", 4000, 10),
        conn(phase::open, "a", 3000, 100)},
       none, {1}},
      {"... and a small session's stalled answer too", 3,
       {answer("b", 9000, 9000), conn(phase::handling, "a", 5000, 10), conn(phase::handling, "a", 4000, 10)}, none,
       {1}},
      {"the largest session's idle one goes, though a smaller one's waited longer", 3,
       {conn(phase::open, "b", 9000, 9000), conn(phase::handling, "a", 5000, 10), conn(phase::open, "a", 4000, 1000),
        conn(phase::handling, "a", 3000, 10)},
       2, {}},
      {"of equally large sessions all in service, the one that connected last gives its oldest", 2,
       {conn(phase::handling, "a", 5000, 10), conn(phase::handling, "a", 4000, 10), conn(phase::handling, "b", 1000, 10),
        answer("b", 9000, 10)},
       none, {3}},
      {"the largest session's last in line for a place is answered 503 before one in service is asked", 3,
       {conn(phase::waiting, "a", 5000, 500), conn(phase::waiting, "a", 5000, 100), conn(phase::handling, "a", 9000, 10),
        conn(phase::waiting, "b", 5000, 10)},
       1, {}},
      {"while the largest session's asked one ends, nothing else goes", 3,
       {askedBy(conn(phase::handling, "a", 9000, 10), in(1000)), conn(phase::handling, "a", 5000, 10),
        conn(phase::handling, "a", 4000, 10), conn(phase::open, "b", 9000, 9000)},
       none, {}},
      {"nor while a smaller session's one asked before ends", 3,
       {conn(phase::handling, "a", 9000, 10), conn(phase::handling, "a", 5000, 10), conn(phase::handling, "a", 4000, 10),
        askedBy(conn(phase::handling, "b", 9000, 10), in(1000))},
       none, {}},
      {"three newcomers wait: three of the largest sessions are asked at once, of equally large ones first the one "
       "that connected last; a smaller one's not", 4,
       {conn(phase::handling, "a", 9000, 10), conn(phase::handling, "a", 8000, 10), conn(phase::handling, "a", 7000, 10),
        conn(phase::handling, "b", 9500, 10), conn(phase::handling, "b", 9400, 10), conn(phase::handling, "b", 6000, 10),
        conn(phase::handling, "c", 100, 10)},
       none, {3, 0, 4}, 3},
      {"... those asked before and still ending count, for the newcomers and for their sessions", 4,
       {askedBy(conn(phase::handling, "a", 9000, 10), in(1000)), conn(phase::handling, "a", 8000, 10),
        conn(phase::handling, "a", 7000, 10), conn(phase::handling, "b", 9500, 10), conn(phase::handling, "b", 9400, 10),
        conn(phase::handling, "b", 6000, 10), conn(phase::handling, "c", 100, 10)},
       none, {3, 4}, 3},
      {"... as many ending as wait: nothing more", 4,
       {askedBy(conn(phase::handling, "a", 9000, 10), in(1000)), askedBy(conn(phase::handling, "b", 9500, 10), in(1000)),
        conn(phase::handling, "a", 7000, 10), conn(phase::handling, "b", 9300, 10), newcomer(10)},
       none, {}, 3},
      {"more wait than the largest has in service: all of its are asked, a smaller session's stays", 4,
       {conn(phase::handling, "a", 9000, 10), conn(phase::handling, "a", 8000, 10), conn(phase::handling, "b", 500, 10)},
       none, {0, 1}, 10},
      {"many wait while one is about to make room: idle ones stay, more in service are asked", 4,
       {askedBy(conn(phase::handling, "a", 9000, 10), in(1000)), conn(phase::handling, "a", 8000, 10),
        conn(phase::open, "a", 7000, 5000), conn(phase::open, "b", 9500, 9000)},
       none, {1}, 3},
      {"many wait: still one closed at a time, the largest's idle one", 4,
       {conn(phase::handling, "a", 9000, 10), conn(phase::open, "a", 8000, 5000), conn(phase::open, "b", 9500, 9000)}, 1,
       {}, 10},
      {"more wait than a session beyond its share is asked for: it gives more, a smaller session's idle one stays", 2,
       {askedBy(conn(phase::handling, "a", 9000, 10), in(1000)), conn(phase::handling, "a", 8000, 10),
        conn(phase::handling, "a", 7000, 10), conn(phase::open, "b", 9500, 9000)},
       none, {1, 2}, 3},
      {"an idle client without a session still goes first", 3,
       {conn(phase::handling, "a", 9000, 10), conn(phase::open, "a", 5000, 5000), conn(phase::open, "", 100, 100)}, 2,
       {}},
      {"a session beyond its share is asked first; the largest within its share stays", 2,
       {conn(phase::open, "b", 9000, 9000), conn(phase::open, "b", 9000, 9000), conn(phase::handling, "a", 5000, 10),
        conn(phase::handling, "a", 4000, 10), conn(phase::handling, "a", 3000, 10)},
       none, {2}},
  };
  for (const row& r : rows) {
    // The rules are filled by position: requestOnItsWay, stalledWriteGrace, sessionShare. The
    // first two have the same type, so swapping them would still compile. The ages in the rows are
    // chosen around these values (newcomers of 100 and 300 ms, answers stalled for exactly 3000),
    // so changing either means going through the table.
    const evictionChoice got =
        chooseEviction(r.states, kNow, {milliseconds(250), std::chrono::seconds(3), r.share}, r.waiting);
    // A failed check lets the loop go on, so one run reports every row that fails. An empty close
    // matches only an empty result.
    EXPECT_EQ(got.close, r.close) << r.what;
    // Compared element by element, so order and number count too. In a row that closes a
    // connection the expected list is empty, which checks that nobody is asked besides.
    EXPECT_EQ(got.askToGiveWay, r.ask) << r.what;
  }
}

// The share shrinks with the limit the descriptors leave, never below one
// connection nor above the limit.
TEST(EvictionTest, TheShareFollowsTheLimit) {
  // With the limit not lowered the share stays: 256 * 1024 / 1024 = 256.
  EXPECT_EQ(sessionConnectionShare(256, 1024, 1024), 256u);
  // A quarter of the limit before and after: 256 * 24 / 1024 = 6.
  EXPECT_EQ(sessionConnectionShare(256, 1024, 24), 6u);
  // 256 * 2 / 1024 is half a connection, raised to 1.
  EXPECT_EQ(sessionConnectionShare(256, 1024, 2), 1u);
  // Nothing is lowered, yet the share is larger than the limit itself and is cut to 3.
  EXPECT_EQ(sessionConnectionShare(256, 3, 3), 3u);
  // A share given as 0 is raised as well, even though the limit stays at 8.
  EXPECT_EQ(sessionConnectionShare(0, 8, 8), 1u);
}

}  // namespace
}  // namespace httpapi
