// The streamed name check of the quick verification against libzip: on
// every archive it judges, it must come to libzip's verdict, and archives it
// does not judge go to libzip through QuickVerify with the same answers as
// before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "backup/zip_readers_test.h"
#include "storage/store.h"
#include "storage/zip_reader.h"

namespace storage {
namespace {

using backup::ziptest::ErrText;
using backup::ziptest::ReadFile;
using backup::ziptest::TempDir;
using backup::ziptest::WriteFile;

// The required name handed to CheckEntryNames and looked for by the libzip loop. Both sides must
// use the same one, or their verdicts could not be compared.
constexpr const char* kManifest = "_snapshot/manifest.json";

// Appends the low 16 bits, low byte first, whatever the host's byte order. Higher bits are dropped
// silently, so a caller with a larger value has to escape it first, as plainZip does with 0xFFFF.
void le16(std::string& s, uint64_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Built from two le16 calls, low half first, so that 0x04034b50 comes out as the bytes 'P' 'K' 3
// 4, the signature CheckLocalHeaders compares.
void le32(std::string& s, uint64_t v) {
  le16(s, v & 0xFFFF);
  le16(s, (v >> 16) & 0xFFFF);
}
void le64(std::string& s, uint64_t v) {
  le32(s, v & 0xFFFFFFFFu);
  le32(s, v >> 32);
}

// The tests fill this with designated initializers, which must follow the order of declaration, so
// reordering the fields breaks those calls.
struct Options {
  bool zip64End = false;    // ZIP64 end records, as the writer makes past 65,534 entries
  bool zip64Sizes = false;  // sizes in a ZIP64 extra field, as for files near 4 GiB
  bool timestamp = true;    // extended-timestamp extra field
  uint16_t flags = 0;       // general purpose flags of every entry
};

// Stored entries laid out as backup::ZipWriter lays them out.
std::string plainZip(const std::vector<std::pair<std::string, std::string>>& items, const Options& o = {}) {
  // Local entries go to out and their directory records to central in the same pass. The directory
  // is appended only after the last entry, which is why out.size() at the top of each round is
  // that entry's offset.
  std::string out, central;
  for (const auto& [name, data] : items) {
    const uint64_t offset = out.size();
    std::string extra;
    if (o.timestamp) {
      le16(extra, 0x5455);
      // Five bytes of data: one flag byte and a 32-bit time. With the 4-byte field header, extra
      // is 9 bytes long.
      le16(extra, 5);
      extra.push_back(1);
      le32(extra, 1700000000);
    }
    le32(out, 0x04034b50);
    le16(out, 20);
    le16(out, o.flags);
    le16(out, 0);
    le32(out, 0);
    le32(out, 0);  // CRC-32 (not checked by the names)
    le32(out, data.size());
    le32(out, data.size());
    le16(out, name.size());
    le16(out, extra.size());
    out += name + extra + data;
    std::string z64;
    if (o.zip64Sizes) {
      // Uncompressed size first, then compressed, equal because the entries are stored.
      // WalkCentralDirectory wants 8 bytes for each escaped value and no more: two sizes make 16,
      // and the offset is not escaped.
      le64(z64, data.size());
      le64(z64, data.size());
    }
    le32(central, 0x02014b50);
    le16(central, (3 << 8) | 45);
    le16(central, 45);
    le16(central, o.flags);
    le16(central, 0);
    le32(central, 0);
    le32(central, 0);
    le32(central, o.zip64Sizes ? 0xFFFFFFFFu : data.size());
    le32(central, o.zip64Sizes ? 0xFFFFFFFFu : data.size());
    le16(central, name.size());
    // The 4 added bytes are the ZIP64 field's own id and length. With both fields present this is
    // 9 + 16 + 4 = 29.
    le16(central, extra.size() + (z64.empty() ? 0 : z64.size() + 4));
    // Comment length, disk number and internal attributes. The walk gives up on a record when
    // either of the first two is not zero.
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    // The upper 16 bits hold the Unix mode. Names ending in a slash get a regular file's mode as
    // well.
    le32(central, (S_IFREG | 0600u) << 16);
    le32(central, offset);
    central += name;
    if (!z64.empty()) {
      le16(central, 1);
      le16(central, z64.size());
      central += z64;
    }
    central += extra;
  }
  // Must be taken before central is appended, while out.size() is still the place where the
  // directory starts.
  const uint64_t cdOffset = out.size(), cdSize = central.size(), n = items.size();
  out += central;
  if (o.zip64End) {
    const uint64_t end64 = out.size();
    le32(out, 0x06064b50);
    // The record's length without its signature and this 8-byte field: 56 - 12 = 44, the one value
    // findDirectory accepts.
    le64(out, 44);
    le16(out, (3 << 8) | 45);
    le16(out, 45);
    le32(out, 0);
    le32(out, 0);
    le64(out, n);
    le64(out, n);
    le64(out, cdSize);
    le64(out, cdOffset);
    // The locator has to follow the ZIP64 record directly, since findDirectory computes where that
    // record must be and compares it with end64.
    le32(out, 0x07064b50);
    le32(out, 0);
    le64(out, end64);
    le32(out, 1);
  }
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  // With ZIP64 records, all four count, size and offset fields are escaped together; findDirectory
  // refuses a mix. Without them the count has to stay below 65,535, as that value is the escape
  // itself.
  le16(out, o.zip64End ? 0xFFFF : n);
  le16(out, o.zip64End ? 0xFFFF : n);
  le32(out, o.zip64End ? 0xFFFFFFFFu : cdSize);
  le32(out, o.zip64End ? 0xFFFFFFFFu : cdOffset);
  le16(out, 0);
  return out;
}

// Gets a verdict on the same bytes from both readers. Each helper writes the bytes to path itself,
// replacing what was there, so the helpers can be called in either order.
class CentralDirectoryTest : public ::testing::Test {
 protected:
  // The streamed verdict on bytes.
  NameCheck streamed(const std::string& bytes) {
    WriteFile(path, bytes);
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    return CheckEntryNames(fd.get(), kManifest);
  }
  // What the libzip path says about the same bytes, in the same terms.
  NameCheck libzip(const std::string& bytes) {
    WriteFile(path, bytes);
    auto reader = ZipReader::Open(core::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    // An archive libzip will not open counts as Unknown, the value the streamed check gives for
    // what it does not judge.
    if (!reader) return NameCheck::Unknown;
    bool found = false;
    for (uint64_t i = 0; i < (*reader)->Count(); ++i) {
      std::string name = (*reader)->Name(i);
      // Returning at once puts an unsafe name ahead of a missing manifest, the same precedence
      // CheckEntryNames applies after its full walk.
      if (!safeZipPath(name)) return NameCheck::Unsafe;
      if (name == kManifest) found = true;
    }
    return found ? NameCheck::Fine : NameCheck::NoRequired;
  }
  void agree(const std::string& bytes, NameCheck want) {
    EXPECT_EQ(libzip(bytes), want);
    EXPECT_EQ(streamed(bytes), want);
  }

  // Declared before path, whose initializer uses it.
  TempDir tmp;
  std::string path = tmp / "a.zip";
};

// The manifest must stay last: tests drop it with pop_back.
std::vector<std::pair<std::string, std::string>> goodItems() {
  return {{"appvar/", ""}, {"appvar/a.txt", "hello"}, {"_snapshot/file-index.jsonl", "{}\n"}, {kManifest, "{}"}};
}

TEST_F(CentralDirectoryTest, JudgesPlainArchivesAsLibzipDoes) {
  agree(plainZip(goodItems()), NameCheck::Fine);
  agree(plainZip(goodItems(), {.zip64End = true}), NameCheck::Fine);
  agree(plainZip(goodItems(), {.zip64Sizes = true}), NameCheck::Fine);
  agree(plainZip(goodItems(), {.zip64End = true, .zip64Sizes = true, .timestamp = false}), NameCheck::Fine);
  agree(plainZip(goodItems(), {.flags = 1u << 11}), NameCheck::Fine);

  auto missing = goodItems();
  missing.pop_back();
  agree(plainZip(missing), NameCheck::NoRequired);
  agree(plainZip(missing, {.zip64End = true}), NameCheck::NoRequired);

  for (const char* bad : {"../evil", "/abs", "appvar/../../x", "appvar//x", ""}) {
    SCOPED_TRACE(bad);
    auto items = goodItems();
    // Placed second, so the walk has to get past a good name first and the manifest is still the
    // last item for pop_back below.
    items.insert(items.begin() + 1, {bad, "x"});
    agree(plainZip(items), NameCheck::Unsafe);
    items.pop_back();  // an unsafe name comes before a missing manifest
    agree(plainZip(items, {.zip64End = true}), NameCheck::Unsafe);
  }
}

TEST_F(CentralDirectoryTest, ManyEntriesStreamThroughTheBuffer) {
  std::vector<std::pair<std::string, std::string>> items;
  // 70,001 entries do not fit the 16-bit count, hence the ZIP64 end. Their records come to about 5
  // MB against a buffer of under 460 KB, so it is refilled many times and records get cut at its
  // edge.
  for (int i = 0; i < 70000; ++i) items.push_back({"appvar/d" + std::to_string(i % 50) + "/f" + std::to_string(i), ""});
  items.push_back({kManifest, "{}"});
  agree(plainZip(items, {.zip64End = true}), NameCheck::Fine);
  items.insert(items.begin() + 65000, {"appvar/../x", ""});
  agree(plainZip(items, {.zip64End = true}), NameCheck::Unsafe);
}

TEST_F(CentralDirectoryTest, LeavesEverythingElseToLibzip) {
  const std::string good = plainZip(goodItems());
  // An archive comment, trailing bytes, a cut end.
  std::string commented = good;
  // The low byte of the end record's comment length. With the three bytes appended the end record
  // is no longer the last 22 bytes, and findDirectory stops at the signature it meets earlier.
  commented[commented.size() - 2] = 3;
  commented += "abc";
  EXPECT_EQ(streamed(commented), NameCheck::Unknown);
  EXPECT_EQ(streamed(good + "x"), NameCheck::Unknown);
  EXPECT_EQ(streamed(good.substr(0, good.size() - 1)), NameCheck::Unknown);
  EXPECT_EQ(streamed(""), NameCheck::Unknown);
  EXPECT_EQ(streamed("not a zip at all, not a zip at all"), NameCheck::Unknown);
  // A count that does not match the records.
  std::string count = good;
  // Bytes 8 and 10 of the 22-byte end record, the two entry counts. Both become 5 so that they
  // still agree; the walk then fails asking for a fifth record when the directory is used up after
  // four.
  count[count.size() - 14] = 5;
  count[count.size() - 12] = 5;
  EXPECT_EQ(streamed(count), NameCheck::Unknown);
  // A central record damaged.
  std::string damaged = good;
  damaged[damaged.find("PK\x01\x02")] = 'X';
  EXPECT_EQ(streamed(damaged), NameCheck::Unknown);
  // Names flagged UTF-8 that are none, and NUL bytes in names.
  auto items = goodItems();
  items.insert(items.begin() + 1, {"appvar/\xff\xfe", "x"});
  EXPECT_EQ(streamed(plainZip(items, {.flags = 1u << 11})), NameCheck::Unknown);
  EXPECT_EQ(streamed(plainZip(items)), NameCheck::Fine) << "unflagged names are bytes";
  // The length is given because a plain literal would end at the NUL: 8 bytes before it, the NUL
  // and one after make 10.
  items[1].first = std::string("appvar/a\0b", 10);
  EXPECT_EQ(streamed(plainZip(items)), NameCheck::Unknown);
  // Encrypted entries.
  EXPECT_EQ(streamed(plainZip(goodItems(), {.flags = 1})), NameCheck::Unknown);
}

TEST_F(CentralDirectoryTest, LibzipArchivesAreNeverJudgedOtherwise) {
  for (bool withManifest : {true, false}) {
    for (const char* extra : {"appvar/ok.txt", "../evil"}) {
      ::unlink(path.c_str());
      int code = 0;
      // ZIP_EXCL fails on an existing file, and the helpers leave one at path in each round, so it
      // is unlinked first.
      zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
      ASSERT_NE(za, nullptr);
      zip_dir_add(za, "appvar/", ZIP_FL_ENC_RAW);
      // The last 0 keeps libzip from freeing the buffer, which is a literal. The data is read only
      // when zip_close writes the archive.
      zip_file_add(za, extra, zip_source_buffer(za, "x", 1, 0), ZIP_FL_ENC_RAW);
      if (withManifest) zip_file_add(za, kManifest, zip_source_buffer(za, "{}", 2, 0), ZIP_FL_ENC_RAW);
      ASSERT_EQ(zip_close(za), 0);
      // Read before the helpers run, since they write to the same path.
      std::string bytes = ReadFile(path);
      NameCheck s = streamed(bytes), l = libzip(bytes);
      EXPECT_TRUE(s == NameCheck::Unknown || s == l) << extra << " " << withManifest;
    }
  }
}

// Damage anywhere in the directory or the end records: whatever the
// streamed check still judges, libzip judges alike.
TEST_F(CentralDirectoryTest, DamagedArchivesNeverGetAnotherVerdict) {
  // A fixed seed gives the same damage in every run, so a failing round can be repeated.
  std::mt19937 rng(5);
  auto unsafe = goodItems();
  unsafe.insert(unsafe.begin() + 1, {"../x", "y"});
  int judged = 0;
  for (const auto& items : {goodItems(), unsafe}) {
    for (bool zip64 : {false, true}) {
      const std::string good = plainZip(items, {.zip64End = zip64, .zip64Sizes = zip64});
      // Damage starts at the first central record; local headers and data before it stay whole.
      const size_t from = good.find("PK\x01\x02");
      for (int round = 0; round < 1500; ++round) {
        std::string bad = good;
        for (int k = 0, flips = 1 + static_cast<int>(rng() % 3); k < flips; ++k) {
          size_t at = from + rng() % (bad.size() - from);
          // One time in four a single bit is flipped, otherwise the byte is replaced by a random
          // one, which may happen to equal the old.
          bad[at] = static_cast<char>(rng() % 4 == 0 ? bad[at] ^ (1 << (rng() % 8)) : rng());
        }
        NameCheck s = streamed(bad);
        if (s == NameCheck::Unknown) continue;
        ++judged;
        ASSERT_EQ(s, libzip(bad)) << "round " << round << " zip64 " << zip64;
      }
    }
  }
  // Without this the test would pass even if every damaged archive came back Unknown and nothing
  // was compared.
  EXPECT_GT(judged, 0);
}

// The store's quick verification: judged archives and those left to libzip
// give the answers they always gave.
TEST_F(CentralDirectoryTest, QuickVerifyAnswersAsBefore) {
  TempDir docs;
  auto u = Store::New(docs.path());
  ASSERT_TRUE(u) << ErrText(u);
  auto store = u->ForTenant("tenant");
  ASSERT_TRUE(store) << ErrText(store);
  int n = 0;
  // Takes the bytes through partial, commit and manifest, and returns QuickVerify's error text,
  // empty on success. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  auto verify = [&](const std::string& bytes) {
    std::string stamp = "s" + std::to_string(n++);
    auto p = store->CreatePartial("job-" + stamp);
    EXPECT_TRUE(p) << ErrText(p);
    WriteFile(p->Archive, bytes);
    auto c = store->CommitArchive(p->Archive, stamp, "deploy", "suffix00");
    EXPECT_TRUE(c) << ErrText(c);
    EXPECT_EQ(ErrText(store->WriteManifest(c->Folder, c->Archive, "{}")), "");
    // Taken from the committed archive itself, so size and hash match and the answer depends on
    // the contents.
    auto d = store->Digest(c->Archive);
    EXPECT_TRUE(d);
    return ErrText(store->QuickVerify(c->Folder, d->Size, d->SHA256));
  };
  auto missing = goodItems();
  missing.pop_back();
  auto unsafe = goodItems();
  unsafe.insert(unsafe.begin(), {"../x", ""});
  for (bool zip64 : {false, true}) {
    EXPECT_EQ(verify(plainZip(goodItems(), {.zip64End = zip64})), "");
    EXPECT_EQ(verify(plainZip(missing, {.zip64End = zip64})), "internal manifest is missing");
    EXPECT_EQ(verify(plainZip(unsafe, {.zip64End = zip64})), "unsafe archive entry");
    // Trailing bytes: not judged here, and libzip takes them as before.
    EXPECT_EQ(verify(plainZip(unsafe, {.zip64End = zip64}) + "tail"), "unsafe archive entry");
  }
  EXPECT_EQ(verify(plainZip(goodItems()) + "tail"), "");
  // Only the prefix is compared, as the text after it is the reason for the failed open.
  EXPECT_EQ(verify("not a zip at all, not a zip at all").rfind("open archive: ", 0), 0u);
}

}  // namespace
}  // namespace storage
