/*
 * Builds archives with ZipWriter in temporary folders and reads them back with unzip, Python and
 * libzip, so that the writer is held against other implementations of the format. The plain cases
 * go through writeArchiveFile, which feeds a list of Spec values to one writer; cases that need
 * size hints, thread counts, chunked writes or a spool drive the writer themselves. Failures are
 * provoked with descriptors that refuse writes and with a pipe whose reader leaves. A core::Error
 * tests true when it holds an error, so ASSERT_FALSE on a call demands success and EXPECT_TRUE
 * demands a refusal. The descriptor outlives the writer in each test, since the writer does not
 * own it.
 */
#include "backup/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <string>
#include <vector>

#include "backup/zip_readers_test.h"
#include "core/files.h"
#include "storage/store.h"

namespace backup {
namespace {

using ziptest::LibzipRead;
using ziptest::PythonZipInfo;
using ziptest::Quote;
using ziptest::RandomBytes;
using ziptest::RunCommand;
using ziptest::TempDir;

// One entry to write and the data expected back from it. Folders and empty files carry an empty
// string.
struct Spec {
  ZipHeader header;
  std::string data;
};

// Gives v as eight lowercase hex digits, lowest byte first, the order in which ZIP stores
// integers. kStamp is 0x60406ac0, so it comes out as "c06a4060".
std::string hexLE32(uint32_t v) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = (v >> (8 * i)) & 0xFF;
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Writes specs in order as one finished archive. O_EXCL makes a path that already exists a
// failure. The ASSERT macros return from this function only, so after a failure here the calling
// test goes on and fails again when it reads the archive.
void writeArchiveFile(const std::string& path, const std::vector<Spec>& specs) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(fd.valid());
  ZipWriter w(fd.get());
  for (const auto& s : specs) {
    ASSERT_FALSE(w.CreateEntry(s.header)) << s.header.Name;
    // Folders accept no data, so an empty entry is made by CreateEntry alone, without a Write.
    if (!s.data.empty()) {
      ASSERT_FALSE(w.Write(s.data.data(), s.data.size()));
    }
  }
  ASSERT_FALSE(w.Close());
}

// Leaves SizeHint at 0; tests that steer the choice of path or the ZIP64 fields set it on the
// result.
ZipHeader header(std::string name, uint16_t method, uint32_t mode, std::optional<int64_t> modified) {
  ZipHeader h;
  h.Name = std::move(name);
  h.Method = method;
  h.Mode = mode;
  h.Modified = modified;
  return h;
}

// 2021-03-04 05:06:08 UTC
constexpr int64_t kStamp = 1614834368;

TEST(ZipWriter, IndependentReadersAgreeOnEveryHeaderField) {
  TempDir dir;
  std::string big(300000, '\0');
  // 251 is prime and does not divide 7919, so the bytes run through 0 to 250 in a scrambled order
  // (0, 138, 25, ...) and repeat every 251 bytes. That makes data which deflates well but shows a
  // shifted or lost byte.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  const std::vector<Spec> specs = {
      {header("appvar/conf/", kMethodStore, S_IFDIR | 0755, kStamp), ""},
      {header("appvar/ro/", kMethodStore, S_IFDIR | 0555, kStamp), ""},
      {header("appvar/conf/app.ini", kMethodDeflate, S_IFREG | 0644, kStamp), "key=value\n"},
      {header("appvar/photo.jpg", kMethodStore, S_IFREG | 0600, kStamp), big},
      {header("appvar/readonly.txt", kMethodDeflate, S_IFREG | 0444, kStamp), "read only"},
      {header("appvar/données.txt", kMethodDeflate, S_IFREG | 0640, kStamp), "utf-8 name"},
      {header("appvar/empty", kMethodDeflate, S_IFREG | 0600, kStamp), ""},
      {header("appvar/big.bin", kMethodDeflate, S_IFREG | 0600, kStamp), big},
      {header("_snapshot/manifest.json", kMethodDeflate, 0, std::nullopt), "{}"},
  };
  std::string path = dir / "a.zip";
  writeArchiveFile(path, specs);

  auto unzip = RunCommand("unzip -t " + Quote(path));
  EXPECT_EQ(unzip.status, 0) << unzip.output;

  auto py = PythonZipInfo(path);
  ASSERT_TRUE(py.contains("entries")) << py.dump();
  EXPECT_TRUE(py["bad"].is_null());
  ASSERT_EQ(py["entries"].size(), specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    const auto& h = specs[i].header;
    const auto& e = py["entries"][i];
    SCOPED_TRACE(h.Name);
    EXPECT_EQ(e["name"], h.Name);
    // Hides the TempDir of the same name inside the loop; the archive's path was built before it.
    bool dir = h.Name.back() == '/';
    EXPECT_EQ(e["compress_type"], dir ? 0 : h.Method);
    EXPECT_EQ(e["file_size"], specs[i].data.size());
    // 0x800 is bit 11, the UTF-8 flag. The accented name is the only one in specs outside ASCII,
    // so looking for that letter is enough here.
    EXPECT_EQ((e["flag_bits"].get<int>() & 0x800) != 0, h.Name.find("é") != std::string::npos);
    // 0x8 is bit 3, which announces a data descriptor after the data. Folders have no data and so
    // no descriptor.
    EXPECT_EQ((e["flag_bits"].get<int>() & 0x8) != 0, !dir);
    uint32_t attr = e["external_attr"].get<uint32_t>();
    if (h.Mode != 0) {
      EXPECT_EQ(e["create_system"], 3);
      // The upper half of the external attributes holds the whole st_mode, type bits included; the
      // low byte holds the MS-DOS attributes, 0x10 for a folder and 0x01 for read-only. Read-only
      // follows the owner's write bit alone: 0555 and 0444 set it, 0755 and 0600 do not.
      EXPECT_EQ(attr >> 16, h.Mode);
      EXPECT_EQ((attr & 0x10) != 0, dir);
      EXPECT_EQ((attr & 0x01) != 0, (h.Mode & S_IWUSR) == 0);
      // The extended-timestamp field, byte by byte: ID 0x5455 and length 5, both low byte first,
      // then flags 1 for "modification time present" and the four bytes of the time.
      EXPECT_EQ(e["extra"], "55540500" "01" + hexLE32(kStamp));
      // MS-DOS times count in steps of two seconds. The stamp ends in an even second, 8, so it
      // comes back exactly.
      EXPECT_EQ(e["date_time"], nlohmann::json::array({2021, 3, 4, 5, 6, 8}));
    } else {
      // The manifest entry has neither mode nor time: creator 0 is MS-DOS, and without a time
      // there is no extra field.
      EXPECT_EQ(e["create_system"], 0);
      EXPECT_EQ(attr, 0u);
      EXPECT_EQ(e["extra"], "");
    }
  }

  std::string err;
  auto entries = LibzipRead(path, &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(entries.size(), specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(entries[i].name, specs[i].header.Name);
    EXPECT_EQ(entries[i].data, specs[i].data);
  }
}

TEST(ZipWriter, UTF8FlagOnlyForValidNonASCIINames) {
  // The refused names each break UTF-8 in their own way: ff is no lead byte, a lone c3 is cut
  // short, c0 af and e0 80 af are overlong forms of "/", ed a0 80 is the surrogate U+D800, f4 90
  // 80 80 lies past U+10FFFF, and the last has a stray continuation byte after a valid letter. The
  // plain ASCII name is valid but needs no flag.
  struct Case {
    std::string name;
    bool flag;
  } cases[] = {
      {"plain.txt", false},         {"caf\xc3\xa9", true},        {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},   {"\xff.bin", false},          {"\xc3", false},
      {"\xc0\xaf", false},          {"\xed\xa0\x80", false},      {"\xe0\x80\xaf", false},
      {"\xf4\x90\x80\x80", false},  {"a\xc3\xa9\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsUTF8Flag(c.name), c.flag) << c.name;

  // The flag as Python sees it on an invalid name.
  TempDir dir;
  writeArchiveFile(dir / "b.zip", {{header("\xff.bin", kMethodDeflate, S_IFREG | 0600, kStamp), "x"}});
  auto py = PythonZipInfo(dir / "b.zip");
  ASSERT_TRUE(py.contains("entries")) << py.dump();
  EXPECT_EQ(py["entries"][0]["flag_bits"].get<int>() & 0x800, 0);
}

// MS-DOS dates run from 1980 to 2107. Time 0 is in 1970 and is raised to the first moment;
// 4500000000 falls in 2112 and is lowered to the last one, which ends in second 58 because of the
// two-second steps.
TEST(ZipWriter, ClampsTimesOutsideTheMSDOSRange) {
  TempDir dir;
  writeArchiveFile(dir / "t.zip", {
                                      {header("old", kMethodStore, S_IFREG | 0600, 0), "a"},
                                      {header("future", kMethodStore, S_IFREG | 0600, 4500000000), "b"},
                                  });
  auto py = PythonZipInfo(dir / "t.zip");
  ASSERT_TRUE(py.contains("entries")) << py.dump();
  EXPECT_EQ(py["entries"][0]["date_time"], nlohmann::json::array({1980, 1, 1, 0, 0, 0}));
  // A Modified of 0 is a time that is set, unlike nullopt, so the extra field keeps the true 1970
  // value although the MS-DOS date was clamped.
  EXPECT_EQ(py["entries"][0]["extra"], "5554050001" + hexLE32(0));
  EXPECT_EQ(py["entries"][1]["date_time"], nlohmann::json::array({2107, 12, 31, 23, 59, 58}));
  // 4500000000 does not fit the 32-bit timestamp field, so it is left out.
  EXPECT_EQ(py["entries"][1]["extra"], "");
}

// Each misuse gets a writer of its own, because one failure ends a writer for good. They share a
// descriptor, as the file's content is not looked at.
TEST(ZipWriter, RefusesMisuseAndKeepsTheFirstError) {
  TempDir dir;
  core::UniqueFd fd(::open((dir / "c.zip").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(fd.valid());
  ZipWriter w(fd.get());
  EXPECT_TRUE(w.Write("x", 1)) << "write before any entry";

  ZipWriter w2(fd.get());
  ASSERT_FALSE(w2.CreateEntry(header("d/", kMethodStore, S_IFDIR | 0700, kStamp)));
  EXPECT_TRUE(w2.Write("x", 1)) << "data in a directory entry";
  EXPECT_TRUE(w2.Close()) << "the writer stays failed";

  ZipWriter w3(fd.get());
  // 12 is neither kMethodStore nor kMethodDeflate, the two methods the writer offers.
  ZipHeader bad = header("f", 12, S_IFREG | 0600, kStamp);
  EXPECT_TRUE(w3.CreateEntry(bad));

  ZipWriter w4(fd.get());
  // Closing without entries succeeds, so the two refusals that follow come from the writer being
  // closed and not from an earlier error.
  ASSERT_FALSE(w4.Close());
  EXPECT_TRUE(w4.Close()) << "closing twice";
  EXPECT_TRUE(w4.CreateEntry(header("late", kMethodStore, S_IFREG | 0600, kStamp)));
}

TEST(ZipWriter, ReportsAFailingFile) {
  TempDir dir;
  ziptest::WriteFile(dir / "ro", "");
  // Opened for reading only, so write(2) fails on this descriptor whatever the user's rights, root
  // included.
  core::UniqueFd fd(::open((dir / "ro").c_str(), O_RDONLY));
  ASSERT_TRUE(fd.valid());
  ZipWriter w(fd.get());
  ASSERT_FALSE(w.CreateEntry(header("f", kMethodStore, S_IFREG | 0600, kStamp)));
  std::string data(1 << 20, 'x');
  core::Error err = w.Write(data.data(), data.size());
  // CreateEntry succeeded because output is buffered. The failure shows when the buffer reaches
  // the descriptor, in Write or at the latest in Close, and either may report it.
  if (!err) err = w.Close();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("write archive"), std::string::npos) << err.Text();
}

TEST(ZipWriter, EmptyArchiveIsValid) {
  TempDir dir;
  writeArchiveFile(dir / "e.zip", {});
  auto py = PythonZipInfo(dir / "e.zip");
  ASSERT_TRUE(py.contains("entries")) << py.dump();
  EXPECT_TRUE(py["entries"].empty());
  std::string err;
  EXPECT_TRUE(LibzipRead(dir / "e.zip", &err).empty());
  EXPECT_EQ(err, "");
}

TEST(ZipWriter, FileInfoHeaderTakesModeTimeAndSize) {
  TempDir dir;
  ziptest::WriteFile(dir / "f", "hello");
  // Set explicitly, since the mode a new file gets depends on the umask.
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0640), 0);
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  auto h = FileInfoHeader(st);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Mode, S_IFREG | 0640u);
  EXPECT_EQ(h->Modified, st.st_mtim.tv_sec);
  EXPECT_EQ(h->SizeHint, 5u);
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  h = FileInfoHeader(st);
  ASSERT_TRUE(h);
  EXPECT_TRUE(S_ISDIR(h->Mode));
  // A folder's st_size is the file system's own bookkeeping and not entry data, so the hint must
  // be 0 whatever stat reported.
  EXPECT_EQ(h->SizeHint, 0u);
}

std::string textBytes(size_t n) {
  std::string out;
  for (int line = 0; out.size() < n; ++line) out += "line " + std::to_string(line % 977) + " of a log that repeats\n";
  out.resize(n);
  return out;
}

// Small entries are deflated whole, large ones in blocks on several
// threads, an entry that grows past what it was expected to hold moves to
// the blocks on the way, and incompressible stretches are stored with
// deflate tried again after them: every path must give back the same bytes
// to every reader, and the archive must not depend on the thread count.
TEST(ZipWriter, DeflatedEntriesReadBackOnEveryPath) {
  const std::string mixed = RandomBytes(3u << 20, 1) + textBytes(24u << 20);
  // The hint picks the starting path and the data may contradict it: 1ull << 32 is one more than a
  // 32-bit field holds yet comes with no data, and a hint of 100 is followed by 9 MiB. A chunk of
  // 7 splits 5000 bytes into 715 writes, the last of 2 bytes. chunk must not be 0, or the write
  // loop would not advance.
  struct Case {
    const char* name;
    uint64_t hint;
    std::string data;
    size_t chunk;  // bytes per Write
  } cases[] = {
      {"empty-whole", 0, "", 1},
      {"empty-stream", 1ull << 32, "", 1},
      {"small-text", 5000, textBytes(5000), 7},
      {"grows-past-its-hint", 100, textBytes(9u << 20), 65536},
      {"large-text", 30u << 20, textBytes(30u << 20), 65536},
      {"random-then-text", mixed.size(), mixed, 100000},
  };
  TempDir dir;
  auto write = [&](const std::string& path, int threads) {
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(fd.valid());
    ZipWriter w(fd.get(), ZipOptions{.Threads = threads});
    for (const auto& c : cases) {
      ZipHeader h = header(c.name, kMethodDeflate, S_IFREG | 0644, kStamp);
      h.SizeHint = c.hint;
      ASSERT_FALSE(w.CreateEntry(h)) << c.name;
      for (size_t off = 0; off < c.data.size(); off += c.chunk) {
        size_t n = std::min(c.chunk, c.data.size() - off);
        ASSERT_FALSE(w.Write(c.data.data() + off, n)) << c.name;
      }
    }
    ASSERT_FALSE(w.Close());
  };
  const std::string path = dir / "threads.zip";
  write(path, 3);
  write(dir / "one.zip", 1);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(ziptest::ReadFile(path) == ziptest::ReadFile(dir / "one.zip")) << "the same bytes on one thread";

  std::string err;
  auto entries = LibzipRead(path, &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(entries.size(), std::size(cases));
  auto py = PythonZipInfo(path);
  ASSERT_TRUE(py.contains("entries")) << py.dump();
  EXPECT_TRUE(py["bad"].is_null()) << py.dump();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(entries[i].name, cases[i].name);
    EXPECT_TRUE(entries[i].data == cases[i].data);
    // The random entry counts as deflated too: its stored stretches are stored blocks inside the
    // deflate stream, not a change of the entry's method.
    EXPECT_EQ(py["entries"][i]["compress_type"], kMethodDeflate);
  }
  auto unzip = RunCommand("unzip -tq " + Quote(path));
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  // The random part is stored at about its own size, and the text after it
  // is deflated again.
  const auto& last = py["entries"][std::size(cases) - 1];
  // The entry holds 27 MiB. Allowing 3 MiB for the random part leaves 3 MiB for 24 MiB of text,
  // which fails if the writer keeps storing once it has met incompressible data.
  EXPECT_LT(last["compress_size"].get<uint64_t>(), (3u << 20) + (3u << 20));
}

// The full verification holds every entry to what its local header, data
// descriptor and central record say; every kind of entry the writer makes
// must pass it: folders, stored and deflated data (whole and in blocks),
// ZIP64 sizes in the local header, empty files and a database.
TEST(ZipWriter, TheFullVerificationAcceptsEveryKindOfEntry) {
  TempDir dir;
  const std::string dbPath = dir / "app.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  // The random blob makes most of the database incompressible, and it is far larger than a page,
  // so it spreads over overflow pages.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(50000));", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  struct Case {
    const char* name;
    uint16_t method;
    uint64_t hint;
    std::string data;
  } cases[] = {
      {"appvar/", kMethodStore, 0, ""},
      {"appvar/stored.txt", kMethodStore, 0, textBytes(5000)},
      {"appvar/empty", kMethodDeflate, 0, ""},
      {"appvar/whole.txt", kMethodDeflate, 5000, textBytes(5000)},
      {"appvar/blocks.txt", kMethodDeflate, 12u << 20, textBytes(12u << 20)},
      {"appvar/random.bin", kMethodDeflate, 1u << 20, RandomBytes(1u << 20, 2)},
      {"appvar/wide-empty", kMethodDeflate, 1ull << 32, ""},
      {"appvar/wide-small.txt", kMethodDeflate, 1ull << 32, textBytes(3000)},
      {"appvar/wide-stored.txt", kMethodStore, 1ull << 32, textBytes(3000)},
      {"appvar/data/app.db", kMethodDeflate, 0, ziptest::ReadFile(dbPath)},
      {"_snapshot/manifest.json", kMethodDeflate, 2, "{}"},
  };
  auto area = storage::Store::New(dir.path());
  ASSERT_TRUE(area) << ziptest::ErrText(area);
  auto store = area->ForTenant("tenant");
  ASSERT_TRUE(store) << ziptest::ErrText(store);
  auto partial = store->CreatePartial("job-1");
  ASSERT_TRUE(partial) << ziptest::ErrText(partial);
  {
    core::UniqueFd fd(::open(partial->Archive.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(fd.valid());
    ZipWriter w(fd.get());
    // The mode follows the name: a trailing "/" makes a folder. The names must not be empty for
    // the index to hold. The inner scope ends the writer and closes the descriptor before the
    // archive is committed.
    for (const auto& c : cases) {
      ZipHeader h = header(c.name, c.method, c.name[std::strlen(c.name) - 1] == '/' ? S_IFDIR | 0755 : S_IFREG | 0644,
                           kStamp);
      h.SizeHint = c.hint;
      ASSERT_FALSE(w.CreateEntry(h)) << c.name;
      if (!c.data.empty()) {
        ASSERT_FALSE(w.Write(c.data.data(), c.data.size())) << c.name;
      }
    }
    ASSERT_FALSE(w.Close());
  }
  auto committed = store->CommitArchive(partial->Archive, "s1", "deploy", "suffix00");
  ASSERT_TRUE(committed) << ziptest::ErrText(committed);
  ASSERT_EQ(ziptest::ErrText(store->WriteManifest(committed->Folder, committed->Archive, "{}")), "");
  // Taken from the committed archive, so FullVerify gets the size and SHA-256 of the file as it
  // lies in the store.
  auto digest = store->Digest(committed->Archive);
  ASSERT_TRUE(digest) << ziptest::ErrText(digest);
  EXPECT_EQ(ziptest::ErrText(store->FullVerify(committed->Folder, digest->Size, digest->SHA256)), "");
  auto py = PythonZipInfo(committed->Archive);
  EXPECT_TRUE(py["bad"].is_null()) << py.dump();
}

// A writer dropped in the middle of a large entry (a cancelled run) and one
// whose file fails in the middle of it end their deflate threads: at
// destruction, and in Close whatever its result.
TEST(ZipWriter, DeflateThreadsEndWithTheWriter) {
  TempDir dir;
  const std::string text = textBytes(24u << 20);
  // The baseline for the checks below, taken before any writer or the reader thread exists.
  const size_t before = ziptest::ThreadCount();
  {
    core::UniqueFd fd(::open((dir / "dropped.zip").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(fd.valid());
    ZipWriter w(fd.get(), ZipOptions{.Threads = 4});
    ZipHeader h = header("big.log", kMethodDeflate, S_IFREG | 0644, kStamp);
    // 1 GiB sends the entry to the block path from the start, though only 24 MiB follow.
    h.SizeHint = 1u << 30;
    ASSERT_FALSE(w.CreateEntry(h));
    ASSERT_FALSE(w.Write(text.data(), text.size()));
    // The four deflate threads come on top of the calling thread. The writer then leaves scope in
    // the middle of the entry without Close, so its destructor has to end them.
    EXPECT_EQ(ziptest::ThreadCount(), before + 4);
  }
  EXPECT_EQ(ziptest::ThreadCount(), before);

  // The reader takes the first MiB and leaves.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  core::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    for (size_t got = 0; got < (1u << 20);) {
      ssize_t n = ::read(readEnd.get(), buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Closing the read end makes later writes fail with EPIPE; left open and unread, the full pipe
    // would block the writer for good.
    readEnd.reset();
  });
  struct sigaction ignore {}, old {};
  // By default SIGPIPE would kill the test process. Ignored, it leaves write(2) to return the
  // error. The setting is process-wide, so the old one is put back afterwards.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  // Incompressible, so that the output soon passes what the reader takes.
  const std::string noise = RandomBytes(8u << 20, 2);
  core::Error err;
  {
    ZipWriter w(writeEnd.get(), ZipOptions{.Threads = 3});
    ZipHeader h = header("big.bin", kMethodDeflate, S_IFREG | 0644, kStamp);
    h.SizeHint = 1u << 30;
    ASSERT_FALSE(w.CreateEntry(h));
    // Up to 160 MiB, far more than the reader takes and the pipe holds, so an error must come up
    // before the rounds run out. Repeating the same noise does not help deflate, whose window
    // reaches back only 32 KiB.
    for (int round = 0; round < 20 && !err; ++round) err = w.Write(noise.data(), noise.size());
    // Joined before the count below, which would otherwise include the reader. The writer is still
    // alive at that count, so it is Close and not the destructor that ended the threads.
    reader.join();
    core::Error closed = w.Close();
    EXPECT_EQ(closed.Text(), err.Text()) << "the first error stays";
    EXPECT_EQ(ziptest::ThreadCount(), before) << "Close ended the threads";
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("write archive"), std::string::npos) << err.Text();
}

// Past the first MiB the central directory waits in the spool file; the
// archive must come out the same as one whose directory stayed in memory.
TEST(ZipWriter, SpooledCentralDirectoryGivesTheSameArchive) {
  TempDir dir;
  const int entries = 12000;  // about 2.5 MiB of records with these names
  auto write = [&](const std::string& path, bool spool) {
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(fd.valid());
    ZipWriter w(fd.get());
    if (spool) {
      // Opened for both directions, because records are written here and read back in Close.
      // O_TMPFILE gives a file without a name, which disappears with its descriptor. It is handed
      // over before the first entry, as the writer takes a spool only while no record has gone
      // there.
      core::UniqueFd tmp(::open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600));
      ASSERT_TRUE(tmp.valid());
      w.SpoolCentralDirectory(std::move(tmp));
    }
    for (int i = 0; i < entries; ++i) {
      // Number, method and time change from entry to entry, so a lost, repeated or misplaced
      // record changes the archive's bytes.
      ZipHeader h = header("dir/" + std::string(120, 'n') + std::to_string(i), i % 2 ? kMethodStore : kMethodDeflate,
                           S_IFREG | 0640, kStamp + i);
      ASSERT_FALSE(w.CreateEntry(h));
      std::string data = "entry " + std::to_string(i);
      ASSERT_FALSE(w.Write(data.data(), data.size()));
    }
    ASSERT_FALSE(w.Close());
  };
  write(dir / "memory.zip", false);
  write(dir / "spooled.zip", true);
  EXPECT_TRUE(ziptest::ReadFile(dir / "memory.zip") == ziptest::ReadFile(dir / "spooled.zip"));
  std::string err;
  auto read = LibzipRead(dir / "spooled.zip", &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(read.size(), static_cast<size_t>(entries));
  EXPECT_EQ(read[entries - 1].data, "entry " + std::to_string(entries - 1));
  auto unzip = RunCommand("unzip -tq " + Quote(dir / "spooled.zip"));
  EXPECT_EQ(unzip.status, 0) << unzip.output;
}

TEST(ZipWriter, ReportsAFailingSpool) {
  TempDir dir;
  ziptest::WriteFile(dir / "ro", "");
  core::UniqueFd fd(::open((dir / "out.zip").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(fd.valid());
  ZipWriter w(fd.get());
  w.SpoolCentralDirectory(core::UniqueFd(::open((dir / "ro").c_str(), O_RDONLY)));
  core::Error err;
  // Records stay in memory up to the first MiB, so the read-only spool goes unnoticed for a while.
  // The names alone, over 100 bytes each, pass 2,000,000 bytes in 20000 entries, enough to force a
  // write to it.
  for (int i = 0; i < 20000 && !err; ++i) err = w.CreateEntry(header(std::string(100, 'f') + std::to_string(i), kMethodStore, 0, {}));
  if (!err) err = w.Close();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("central directory spool"), std::string::npos) << err.Text();
  EXPECT_TRUE(w.Close());
}

}  // namespace
}  // namespace backup
