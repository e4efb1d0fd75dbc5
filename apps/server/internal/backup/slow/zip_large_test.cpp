// Archives past the classic ZIP limits: more than 65,535 entries, and entries
// and offsets past 4 GiB (from sparse files, so the sources cost no disk).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backup/zip_readers_test.h"
#include "backup/zip_writer.h"
#include "core/files.h"

namespace backup {
namespace {

using ziptest::LibzipRead;
using ziptest::PythonZipInfo;
using ziptest::Quote;
using ziptest::RunCommand;
using ziptest::TempDir;

// Builds two archives through ZipWriter that outgrow the classic 16-bit and 32-bit ZIP fields,
// then has independent readers open them: unzip, Python and libzip. The first test passes the
// entry count limit, the second the size and offset limits. Each test writes inside a block of its
// own, so the archive's descriptor is closed before a reader opens the path. copyFile streams a
// file into the entry that the last CreateEntry began, 1 MiB at a time. It returns void because
// gtest's ASSERT macros need that.
void copyFile(ZipWriter& w, const std::string& path) {
  core::UniqueFd in(::open(path.c_str(), O_RDONLY));
  ASSERT_TRUE(in.valid());
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = ::read(in.get(), buf.data(), buf.size())) > 0) {
    ASSERT_FALSE(w.Write(buf.data(), static_cast<size_t>(n)));
  }
  // read() gives 0 at end of file and -1 on failure, and both end the loop; only the first is a
  // complete copy.
  ASSERT_EQ(n, 0);
}

TEST(ZipWriterLarge, MoreThan65535Entries) {
  TempDir dir;
  const int count = 70000;
  std::string path = dir / "many.zip";
  {
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(fd.valid());
    // Declared after fd, so the writer is destroyed first, while its descriptor is still open.
    ZipWriter w(fd.get());
    for (int i = 0; i < count; ++i) {
      ZipHeader h;
      h.Name = "appvar/d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
      h.Method = (i % 2) ? kMethodDeflate : kMethodStore;
      h.Mode = S_IFREG | 0640;
      h.Modified = 1700000000;
      ASSERT_FALSE(w.CreateEntry(h));
      std::string data = "entry " + std::to_string(i);
      ASSERT_FALSE(w.Write(data.data(), data.size()));
    }
    ASSERT_FALSE(w.Close());
  }
  // -t unpacks each entry in memory and compares its CRC, so this covers contents as well as
  // structure.
  auto unzip = RunCommand("unzip -tq " + Quote(path));
  EXPECT_EQ(unzip.status, 0) << unzip.output;

  auto py = PythonZipInfo(path);
  ASSERT_TRUE(py.contains("entries")) << py.dump();
  EXPECT_TRUE(py["bad"].is_null());
  // Must hold before the loop below, which indexes up to 69999.
  ASSERT_EQ(py["entries"].size(), static_cast<size_t>(count));
  // The first and last entries, and those around the 16-bit limit: index 65535 is the 65,536th
  // entry, the first that a 16-bit count cannot include.
  for (int i : {0, 65534, 65535, 65536, count - 1}) {
    const auto& e = py["entries"][i];
    EXPECT_EQ(e["name"], "appvar/d" + std::to_string(i / 1000) + "/f" + std::to_string(i));
    EXPECT_EQ(e["create_system"], 3);
    // The upper 16 bits hold the Unix mode: S_IFREG | 0640 is 0x81A0.
    EXPECT_EQ(e["external_attr"].get<uint32_t>() >> 16, S_IFREG | 0640u);
    EXPECT_EQ(e["compress_type"], (i % 2) ? 8 : 0);
  }

  std::string err;
  auto entries = LibzipRead(path, &err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(entries.size(), static_cast<size_t>(count));
  EXPECT_EQ(entries[count - 1].data, "entry " + std::to_string(count - 1));
}

TEST(ZipWriterLarge, EntriesAndOffsetsPast4GiB) {
  TempDir dir;
  // 4,296,015,889 bytes, above the 32-bit maximum of 4,294,967,295. off_t{4} keeps the shift from
  // overflowing an int, and the odd 17 bytes make the copy end on a partly filled buffer.
  const off_t size = (off_t{4} << 30) + (1 << 20) + 17;
  std::string sparse = dir / "sparse.bin";
  {
    core::UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
    // Writing the last 4 bytes at size - 4 sets the file's length to exactly size; the hole before
    // them reads as zeros.
    ASSERT_EQ(::pwrite(fd.get(), "tail", 4, size - 4), 4);
  }
  struct stat st;
  ASSERT_EQ(::stat(sparse.c_str(), &st), 0);
  auto info = FileInfoHeader(st);
  ASSERT_TRUE(info);

  std::string path = dir / "big.zip";
  {
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(fd.valid());
    ZipWriter w(fd.get());
    ZipHeader small;
    small.Name = "appvar/first.txt";
    small.Mode = S_IFREG | 0600;
    ASSERT_FALSE(w.CreateEntry(small));
    ASSERT_FALSE(w.Write("first", 5));
    // Stored, so that the archive itself passes 4 GiB (reading a deflated
    // entry of that size back three times would take minutes).
    ZipHeader h = *info;
    h.Name = "appvar/stored.mp4";
    h.Method = kMethodStore;
    ASSERT_FALSE(w.CreateEntry(h));
    copyFile(w, sparse);
    // Lies past 4 GiB: its offset needs the ZIP64 field, and so does the
    // central directory's.
    small = ZipHeader();
    small.Name = "_snapshot/manifest.json";
    ASSERT_FALSE(w.CreateEntry(small));
    ASSERT_FALSE(w.Write("{}", 2));
    ASSERT_FALSE(w.Close());
  }

  auto unzip = RunCommand("unzip -tq " + Quote(path));
  EXPECT_EQ(unzip.status, 0) << unzip.output;

  auto py = PythonZipInfo(path);
  ASSERT_TRUE(py.contains("entries")) << py.dump();
  EXPECT_TRUE(py["bad"].is_null());
  ASSERT_EQ(py["entries"].size(), 3u);
  const auto& e = py["entries"][1];
  EXPECT_EQ(e["file_size"], static_cast<uint64_t>(size));
  EXPECT_EQ(e["create_system"], 3) << "the Unix creator survives ZIP64";
  // Compared with the mode from stat rather than 0600, since the umask can clear bits when the
  // file is created.
  EXPECT_EQ(e["external_attr"].get<uint32_t>() >> 16, st.st_mode);
  EXPECT_EQ(e["compress_type"], 0);
  EXPECT_EQ(py["entries"][2]["name"], "_snapshot/manifest.json");

  std::string err;
  auto entries = LibzipRead(path, &err, false);
  EXPECT_EQ(err, "");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].size, 5u);
  EXPECT_EQ(entries[1].size, static_cast<uint64_t>(size));
  EXPECT_EQ(entries[2].size, 2u);
}

}  // namespace
}  // namespace backup
