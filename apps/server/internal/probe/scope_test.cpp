/*
 * Checks scopes and the scope browser against real temp trees: a TempTree is probed into a plan,
 * which ApplyScope narrows or ScopeCatalog pages through. Small helpers turn plans and pages into
 * lists of strings, so one comparison covers both content and order. The paging tests feed a
 * returned cursor into the next call and change the tree in between, while the cursor tests build
 * broken cursors by hand to reach the different refusals.
 */
#include "probe/scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "persistence/conventions.h"
#include "probe/tree_test.h"

namespace probe {
namespace {

using testing::TempTree;
using Strings = std::vector<std::string>;

// Keeps the plan's order, so comparisons with the result also check sorting.
Strings relatives(const std::vector<Entry>& entries) {
  Strings out;
  for (const auto& e : entries) out.push_back(e.Relative);
  return out;
}

ProbePlan probe(const TempTree& tree) {
  core::Result<ProbePlan> plan = BuildPlan(core::Background(), tree.root(), true);
  // The streamed text is evaluated only if the expectation fails, so error() is not called on a
  // good result. After a failure the test goes on with an empty plan.
  EXPECT_TRUE(plan.has_value()) << plan.error().Text();
  return plan.value_or(ProbePlan{});
}

domain::BackupScope custom(Strings dirs, Strings files) {
  return domain::BackupScope{"CUSTOM", std::move(dirs), std::move(files), 1, ""};
}

TEST(ApplyScopeTest, FullKeepsThePlan) {
  TempTree tree({"f:a/x=1", "s:db.sqlite", "f:db.sqlite-wal=22", "l:l>a", "d:mysql"});
  const ProbePlan plan = probe(tree);
  // The plan is const, so ApplyScope gets a copy each time and the original remains the yardstick
  // for both spellings.
  for (std::string mode : {"", "FULL"}) {
    core::Result<ProbePlan> got = ApplyScope(plan, domain::BackupScope{mode, {}, {}, 1, ""});
    ASSERT_TRUE(got.has_value());
    // A status worth noticing is used here, so that a scope resetting it would be caught.
    EXPECT_EQ(got->Status, "UNSUPPORTED_DATABASE");
    EXPECT_EQ(got->Root, plan.Root);
    EXPECT_EQ(relatives(got->Files), relatives(plan.Files));
    EXPECT_EQ(relatives(got->SQLite), relatives(plan.SQLite));
    EXPECT_EQ(relatives(got->Directories), relatives(plan.Directories));
    EXPECT_EQ(got->FileCount, plan.FileCount);
    EXPECT_EQ(got->TotalBytes, plan.TotalBytes);
    EXPECT_EQ(got->SkippedCount, 1);
    EXPECT_EQ(got->Warnings, plan.Warnings);
  }
}

TEST(ApplyScopeTest, Core) {
  TempTree tree({"s:a.db", "s:b/c.db", "f:a.db-wal=1234", "f:x=1", "f:y/z=22", "l:link>x"});
  const ProbePlan plan = probe(tree);
  core::Result<ProbePlan> got = ApplyScope(plan, domain::BackupScope{"CORE", {}, {}, 1, ""});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(relatives(got->SQLite), (Strings{"a.db", "b/c.db"}));
  EXPECT_TRUE(got->Files.empty());
  EXPECT_TRUE(got->Directories.empty());
  EXPECT_EQ(got->FileCount, 0);
  EXPECT_EQ(got->SQLiteCount, 2);
  // TempTree writes 16 header bytes and 84 filler bytes for an "s:" entry, so two of them make
  // 200. The 4, 1 and 2 bytes of the ordinary files must not be counted.
  EXPECT_EQ(got->TotalBytes, 200);  // the two databases, not the side file
  EXPECT_EQ(got->Status, plan.Status);
  EXPECT_EQ(got->Root, plan.Root) << "the entries are found below it";
  EXPECT_EQ(got->SkippedCount, 1);
  EXPECT_EQ(got->Findings.size(), plan.Findings.size());
}

TEST(ApplyScopeTest, Failures) {
  TempTree tree({"f:photos/a.jpg=1", "d:photos/empty", "d:docs/sub", "s:app.db", "f:app.db-wal=1", "f:notes.txt=n"});
  const ProbePlan plan = probe(tree);
  struct Case {
    std::string name;
    domain::BackupScope scope;
    std::string path, expected;
  };
  // Most rows fail the lookup of a single item, where the error names that item: with "photos" and
  // "gone" listed, "photos" passes and "gone" is reported. DirectoriesWithoutFiles passes the
  // lookups, as both directories are in the plan, and fails only at the end because nothing
  // remains to back up. "photos/" and "Notes.txt" show that the lookup compares exact text,
  // without trimming a slash or folding case.
  const std::vector<Case> cases = {
      {"CoreWithoutDatabase", domain::BackupScope{"CORE", {}, {}, 1, ""}, "Yelsa core SQLite profile",
       "SQLite database"},
      {"MissingDirectory", custom({"photos", "gone"}, {}), "gone", "directory"},
      {"FileNamedAsDirectory", custom({"notes.txt"}, {}), "notes.txt", "directory"},
      {"DirectoryNamedAsFile", custom({}, {"photos"}), "photos", "file"},
      {"DroppedSideFile", custom({}, {"app.db-wal"}), "app.db-wal", "file"},
      {"DirectoriesWithoutFiles", custom({"docs", "photos/empty"}, {}), "selected range", "backupable file"},
      {"PathsAreNotCleaned", custom({"photos/"}, {}), "photos/", "directory"},
      {"CaseIsNotFolded", custom({}, {"Notes.txt"}), "Notes.txt", "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Binding to a const reference keeps the temporary alive until the end of the loop body. The
    // empty plan is needed because the shared tree contains a database, with which CORE would
    // succeed.
    const ProbePlan& input = c.name == "CoreWithoutDatabase" ? ProbePlan{} : plan;
    core::Result<ProbePlan> got = ApplyScope(input, c.scope);
    ASSERT_FALSE(got.has_value());
    // The concrete type is checked as well as the text, because Path and Expected can be read only
    // through it.
    const auto* e = core::As<ScopeValidationError>(got.error());
    ASSERT_NE(e, nullptr) << got.error().Text();
    EXPECT_EQ(e->Path, c.path);
    EXPECT_EQ(e->Expected, c.expected);
    EXPECT_EQ(got.error().Text(), "scope " + c.expected + " missing or changed type: " + c.path);
  }
}

TEST(ApplyScopeTest, CustomSelection) {
  TempTree tree({"f:photos/a.jpg=1", "f:photos/2024/b.jpg=22", "f:photos-old/c.jpg=333", "s:data/app.db",
                 "f:data/app.db-wal=1", "f:data/keep.txt=4444", "f:top.txt=55555", "s:other.db"});
  const ProbePlan plan = probe(tree);
  // Mixes the three ways of being selected: below a listed directory, as a listed plain file, and
  // as a listed database. "photos-old" shares the prefix "photos" without lying below it, and must
  // stay out.
  core::Result<ProbePlan> got = ApplyScope(plan, custom({"photos"}, {"top.txt", "data/app.db"}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // "data" is missing although data/app.db is selected, since only listed directories and those
  // below them are kept.
  EXPECT_EQ(relatives(got->Directories), (Strings{"photos", "photos/2024"}));
  EXPECT_EQ(relatives(got->Files), (Strings{"photos/2024/b.jpg", "photos/a.jpg", "top.txt"}));
  EXPECT_EQ(relatives(got->SQLite), (Strings{"data/app.db"}));
  EXPECT_EQ(got->FileCount, 3);
  EXPECT_EQ(got->SQLiteCount, 1);
  // The sizes are a.jpg 1, b.jpg 2, top.txt 5 and the database 100, making 108. The 4 bytes of
  // data/keep.txt are left out.
  EXPECT_EQ(got->TotalBytes, 1 + 2 + 5 + 100);
  EXPECT_EQ(got->Status, plan.Status);
  EXPECT_EQ(got->Root, plan.Root);
}

// 5 directories d0..d4 with 50 files each: 255 entries.
void fillBig(TempTree& tree) {
  // Numbering files from 100 to 149 keeps the names equally long, so their text order is also
  // their numeric order.
  for (int d = 0; d < 5; ++d) {
    for (int f = 0; f < 50; ++f) tree.Add("f:d" + std::to_string(d) + "/f" + std::to_string(100 + f) + "=x");
  }
}

// Reads Items without a check, so call it only on a page known to have succeeded.
Strings paths(const domain::BackupScopeCatalog& page) {
  Strings out;
  for (const auto& e : *page.Items) out.push_back(e.Path + "|" + e.Type);
  return out;
}

// The deploy id has a default because only the cursor's binding depends on it; tests change it to
// get a cursor refused.
core::Result<domain::BackupScopeCatalog> browse(const TempTree& tree, std::string_view query, std::string_view cursor,
                                                int limit, std::string_view deploy = "dep-1") {
  return ScopeCatalog(core::Background(), tree.root(), deploy, true, query, cursor, limit);
}

TEST(ScopeCatalogTest, EntriesAndOrder) {
  TempTree tree({"f:b=12", "s:a.db", "d:a", "f:a/Z.TXT=1", "l:link>b", "f:a.db-wal=1"});
  core::Result<domain::BackupScopeCatalog> page = browse(tree, "", "", 10);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  ASSERT_TRUE(page->Items.has_value());
  // Order goes by bytes across the plan's lists: '.' sorts before '/', which puts "a.db" between
  // "a" and "a/Z.TXT". The link and the database's side file do not appear.
  EXPECT_EQ(paths(*page), (Strings{"a|directory", "a.db|file", "a/Z.TXT|file", "b|file"}));
  const auto& db = (*page->Items)[1];
  EXPECT_TRUE(db.SQLite);
  EXPECT_EQ(db.Size, 100);
  EXPECT_TRUE(db.Selectable);
  EXPECT_FALSE((*page->Items)[3].SQLite);
  EXPECT_EQ((*page->Items)[3].Size, 2);
  // Four entries are fewer than the limit of 10, so nothing is left to continue with.
  EXPECT_TRUE(page->NextCursor.empty());

  // An empty result is an empty list, not an absent one.
  core::Result<domain::BackupScopeCatalog> none = browse(tree, "nothing-matches", "", 10);
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE(none->Items.has_value());
  EXPECT_TRUE(none->Items->empty());
}

TEST(ScopeCatalogTest, LimitClamp) {
  TempTree tree;
  fillBig(tree);
  // The first three limits lie outside the range and fall back to 200; 200 itself is the largest
  // one accepted as given. With 255 entries, a further page must follow in each case.
  for (int limit : {0, -5, 500, 200}) {
    core::Result<domain::BackupScopeCatalog> page = browse(tree, "", "", limit);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->Items->size(), 200u) << limit;
    EXPECT_FALSE(page->NextCursor.empty());
  }
}

TEST(ScopeCatalogTest, PagingAndCursors) {
  TempTree tree;
  fillBig(tree);
  // Walk all pages of 100: 255 entries in three pages, cursors only while
  // more remain.
  std::vector<std::pair<std::string, std::string>> all;
  std::string cursor;
  int pages = 0;
  // The cap of 10 pages ends the loop if a cursor should fail to move forward, so that the test
  // fails and does not hang.
  do {
    core::Result<domain::BackupScopeCatalog> page = browse(tree, "", cursor, 100);
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    for (const auto& e : *page->Items) all.emplace_back(e.Path, e.Type);
    cursor = page->NextCursor;
    ++pages;
  } while (!cursor.empty() && pages < 10);
  // The pages hold 100, 100 and 55 entries.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(all.size(), 255u);
  // Pairs compare by path and then type, as the catalog sorts, so this also checks the joins
  // between pages.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // In a sorted list equal entries are neighbours, so this finds an entry returned twice.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());

  // Exactly the limit remaining: one page, no cursor.
  core::Result<domain::BackupScopeCatalog> exact = browse(tree, "", "", 255);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->Items->size(), 200u);  // 255 is clamped
  // The slash in the query leaves out the directory "d0" itself, so exactly the 50 files match and
  // the limit is met with nothing over.
  core::Result<domain::BackupScopeCatalog> d0 = browse(tree, "d0/", "", 50);
  ASSERT_TRUE(d0.has_value());
  EXPECT_EQ(d0->Items->size(), 50u);
  EXPECT_TRUE(d0->NextCursor.empty());

  // Entries added and removed between pages: the next page continues after
  // the last entry returned.
  core::Result<domain::BackupScopeCatalog> first = browse(tree, "d1", "", 10);
  ASSERT_TRUE(first.has_value());
  // The ten entries are the directory "d1" and the files f100 to f108.
  EXPECT_EQ(paths(*first).back(), "d1/f108|file");
  tree.Add("f:d1/f105a=new");                            // before the cursor: not shown
  std::filesystem::remove(tree.path("d1/f108"));         // the cursor's own entry
  tree.Add("f:d1/f108a=new");                            // after the cursor: shown
  // The cursor holds a position and not a count of rows. Skipping ten rows would go wrong after
  // these changes, while comparing with "d1/f108" still finds the right place, although that file
  // is gone.
  core::Result<domain::BackupScopeCatalog> second = browse(tree, "d1", first->NextCursor, 2);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(paths(*second), (Strings{"d1/f108a|file", "d1/f109|file"}));
}

TEST(ScopeCatalogTest, QueryIsTrimmedAndCaseFolded) {
  TempTree tree({"f:Photos/IMG_1.JPG=1", "f:photos2/img_2.jpg=1", "f:docs/a.txt=1"});
  // A limit of 1 with two matches forces a cursor, which is what the rest of the test compares.
  core::Result<domain::BackupScopeCatalog> a = browse(tree, "  IMG_ ", "", 1);
  core::Result<domain::BackupScopeCatalog> b = browse(tree, "img_", "", 1);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(paths(*a), paths(*b));
  // The uppercase "P" sorts first because folding applies to matching only; paths are sorted and
  // returned as they are on disk.
  EXPECT_EQ(paths(*a), (Strings{"Photos/IMG_1.JPG|file"}));
  // The cursors of both spellings are the same and continue the same way.
  EXPECT_EQ(a->NextCursor, b->NextCursor);
  // A third spelling, uppercase without spaces, accepts the cursor, since the binding is made from
  // the query after trimming and folding.
  core::Result<domain::BackupScopeCatalog> next = browse(tree, "IMG_", a->NextCursor, 1);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(paths(*next), (Strings{"photos2/img_2.jpg|file"}));
}

TEST(ScopeCatalogTest, QueryFoldsBeyondASCII) {
  // "ete/x" is there to show that folding changes case but keeps accents. The literal with \xff is
  // split because the following "B" would otherwise be read as part of the hex escape.
  TempTree tree({"f:été/photo.jpg=1", "f:ÉTÉ 2023.txt=1", "f:Документы/отчёт.odt=1", "f:ete/x=1", "f:a\xff" "B=1"});
  struct Case {
    std::string query;
    Strings want;
  } cases[] = {
      {"\u00a0ÉTÉ\u3000", {"ÉTÉ 2023.txt|file", "été|directory", "été/photo.jpg|file"}},
      {"été", {"ÉTÉ 2023.txt|file", "été|directory", "été/photo.jpg|file"}},
      {"ДОКУМЕНТЫ/ОТЧЁТ", {"Документы/отчёт.odt|file"}},
      {"\xff" "b", {"a\xff" "B|file"}},  // a name that is no UTF-8 still matches its own bytes
  };
  // The first query is wrapped in a no-break space and an ideographic space, which must be trimmed
  // too. "ÉTÉ 2023.txt" comes before "été" because É is encoded as C3 89 and é as C3 A9.
  for (const auto& c : cases) {
    core::Result<domain::BackupScopeCatalog> page = browse(tree, c.query, "", 10);
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    EXPECT_EQ(paths(*page), c.want) << c.query;
  }
  // Both spellings make the same cursor.
  core::Result<domain::BackupScopeCatalog> upper = browse(tree, "ÉTÉ", "", 1);
  core::Result<domain::BackupScopeCatalog> lower = browse(tree, "été", "", 1);
  ASSERT_TRUE(upper.has_value() && lower.has_value());
  EXPECT_EQ(upper->NextCursor, lower->NextCursor);
}

TEST(ScopeCatalogTest, RefusedCursors) {
  TempTree tree;
  fillBig(tree);
  // The query "d" matches all 255 entries, so a limit of 5 is certain to give a cursor.
  core::Result<domain::BackupScopeCatalog> page = browse(tree, "d", "", 5);
  ASSERT_TRUE(page.has_value());
  const std::string cursor = page->NextCursor;
  // The handmade cursors below carry the right binding, so they get past that comparison and fail
  // at a later step.
  const std::string binding = scopeCursorBinding("dep-1", "d");
  struct Case {
    std::string name;
    std::string query, cursor, deploy;
    std::string text;  // exact, or a prefix when it ends with ": "
  };
  // OtherQuery and OtherInstance use a sound cursor whose binding belongs elsewhere. In EmptyPath
  // the path unquotes without trouble but is empty, and in UnquotedPath "d1" lacks its quotes.
  // Where raw zero bytes are written, the length is given explicitly, because the string would
  // otherwise end at the first one.
  const std::vector<Case> cases = {
      {"OtherQuery", "f1", cursor, "dep-1", "invalid cursor: shape"},
      {"OtherInstance", "d", cursor, "dep-2", "invalid cursor: shape"},
      {"NotBase64", "d", "***", "dep-1", "invalid cursor: "},
      {"Padded", "d", cursor + "=", "dep-1", "invalid cursor: "},
      {"TwoParts", "d", core::Base64URLEncode(binding + std::string("\0\"x\"", 5)), "dep-1", "invalid cursor: shape"},
      {"BadType", "d", encodeScopeCursor(binding, "d1", "folder"), "dep-1", "invalid cursor: shape"},
      {"EmptyPath", "d", encodeScopeCursor(binding, "", "file"), "dep-1", "invalid cursor: path"},
      {"UnquotedPath", "d", core::Base64URLEncode(binding + std::string("\0d1\0file", 8)), "dep-1",
       "invalid cursor: path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<domain::BackupScopeCatalog> got = browse(tree, c.query, c.cursor, 5, c.deploy);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(core::Is(got.error(), persistence::ErrInvalidCursor));
    // A trailing space marks a prefix: the rest of the message comes from the base64 decoder, so
    // the test only asks that some detail follows.
    if (c.text.back() == ' ') {
      EXPECT_EQ(got.error().Text().rfind(c.text, 0), 0u) << got.error().Text();
      EXPECT_GT(got.error().Text().size(), c.text.size());
    } else {
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
  // A probe error comes first, even with a bad cursor.
  core::Result<domain::BackupScopeCatalog> missing =
      ScopeCatalog(core::Background(), tree.path("missing"), "dep-1", true, "", "***", 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(core::Is(missing.error(), persistence::ErrInvalidCursor));
}

TEST(ScopeCursorTest, RoundTrip) {
  const std::string binding = scopeCursorBinding("dep", "q");
  // A SHA-256 digest is 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
  // without padding.
  EXPECT_EQ(binding.size(), 43u);
  EXPECT_NE(binding, scopeCursorBinding("dep", "q2"));
  EXPECT_NE(binding, scopeCursorBinding("dep2", "q"));
  // The zero byte between the two parts keeps "de"+"pq" apart from "dep"+"q".
  EXPECT_NE(scopeCursorBinding("de", "pq"), binding);
  // These paths need escaping or are not valid UTF-8, and must come back byte for byte, since the
  // position is compared with the names on disk.
  for (std::string path : {"plain", "with \"quotes\" and \\", "line\nbreak", "照片/日本.jpg", "bad\xff" "byte"}) {
    for (std::string type : {"directory", "file"}) {
      core::Result<ScopeCursorPosition> pos = decodeScopeCursor(encodeScopeCursor(binding, path, type), binding);
      ASSERT_TRUE(pos.has_value()) << path;
      EXPECT_EQ(pos->Path, path);
      EXPECT_EQ(pos->Type, type);
    }
  }
  // No cursor is not an error: it decodes to an empty path, which ScopeCatalog takes as the first
  // page.
  core::Result<ScopeCursorPosition> none = decodeScopeCursor("", binding);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Path.empty());
}

}  // namespace
}  // namespace probe
