/*
 * Checks, on real files in a fresh temporary directory, that the open helpers refuse symbolic
 * links and paths leading out of the starting directory, and that metadata read from a handle
 * matches the file on disk. One table of paths and expected errno values runs through both ways of
 * opening below a directory handle, so the two must agree case by case. Each test builds its own
 * tree and removes it at its end.
 */
#include "probe/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace probe {
namespace {

namespace fs = std::filesystem;

std::string makeTemp() {
  std::string tmpl = (fs::temp_directory_path() / "probe-fs-XXXXXX").string();
  // mkdtemp fills in the X's in place, hence the mutable string. The result is made canonical
  // because OpenNoFollow refuses a link at any element, so a temporary directory reached through a
  // link would fail the tests.
  return fs::canonical(mkdtemp(tmpl.data())).string();
}

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(FsTest, OpenRefusesLinksAtEveryElement) {
  const std::string dir = makeTemp();
  // in/sub/file.txt is real; "linkdir" -> in/sub and "linkfile" -> the file
  // stand for a folder or file swapped for a link, "outside" for data that a
  // link could pull in.
  fs::create_directories(dir + "/in/sub");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before anything opens it.
  std::ofstream(dir + "/in/sub/file.txt") << "inside";
  std::ofstream(dir + "/outside.txt") << "secret";
  fs::create_directory_symlink(dir + "/in/sub", dir + "/in/linkdir");
  fs::create_symlink(dir + "/in/sub/file.txt", dir + "/in/sub/linkfile");
  fs::create_symlink(dir + "/outside.txt", dir + "/in/sub/escape");
  core::UniqueFd in(open((dir + "/in").c_str(), O_PATH | O_DIRECTORY));
  ASSERT_TRUE(in.valid());

  using Opener = std::function<core::Result<core::UniqueFd>(std::string_view)>;
  const std::vector<std::pair<std::string, Opener>> openers = {
      {"OpenBeneath", [&](std::string_view rel) { return OpenBeneath(in.get(), rel, O_RDONLY); }},
      {"ByElements", [&](std::string_view rel) { return detail::OpenBeneathByElements(in.get(), rel, O_RDONLY); }},
  };
  struct Case {
    std::string rel;
    int wantErrno;  // 0: opens and reads "inside"
  };
  // The case with a NUL gives its length, 12 characters of path plus the NUL and "x" making 14;
  // built from the bare literal, the string would stop at the NUL and repeat the first case.
  const std::vector<Case> cases = {
      {"sub/file.txt", 0},
      {"sub//./file.txt", 0},
      {"linkdir/file.txt", ELOOP},  // a link in the middle
      {"sub/linkfile", ELOOP},      // a link at the end
      {"sub/escape", ELOOP},
      {"../outside.txt", EXDEV},
      {"sub/../../outside.txt", EXDEV},
      {"/etc/passwd", EXDEV},
      {std::string("sub/file.txt\0x", 14), EINVAL},
      {"sub/missing", ENOENT},
      {"sub/file.txt/x", ENOTDIR},
  };
  for (const auto& [name, openRel] : openers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name + " " + c.rel);
      core::Result<core::UniqueFd> fd = openRel(c.rel);
      if (c.wantErrno == 0) {
        ASSERT_TRUE(fd.has_value()) << fd.error().Text();
        EXPECT_EQ(readAll(fd->get()), "inside");
      } else {
        ASSERT_FALSE(fd.has_value());
        EXPECT_EQ(core::ErrnoOf(fd.error()), c.wantErrno) << fd.error().Text();
      }
    }
  }

  EXPECT_TRUE(OpenNoFollow(dir + "/in/sub/file.txt", O_RDONLY).has_value());
  EXPECT_EQ(core::ErrnoOf(OpenNoFollow(dir + "/in/linkdir/file.txt", O_RDONLY).error()), ELOOP);
  EXPECT_EQ(core::ErrnoOf(OpenNoFollow("relative/path", O_RDONLY).error()), EINVAL);
  fs::remove_all(dir);
}

TEST(FsTest, StatFdReportsTheOpenFile) {
  const std::string dir = makeTemp();
  std::ofstream(dir + "/f") << "12345";
  // Set explicitly, since the mode the stream creates the file with depends on the umask.
  chmod((dir + "/f").c_str(), 0640);
  core::Result<core::UniqueFd> fd = OpenNoFollow(dir + "/f", O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  core::Result<FileInfo> info = StatFd(fd->get());
  ASSERT_TRUE(info.has_value());
  struct stat st {};
  // A second look by path, independent of the handle, to compare inode, time and identity against.
  ASSERT_EQ(lstat((dir + "/f").c_str(), &st), 0);
  EXPECT_EQ(info->Size, 5);
  EXPECT_EQ(info->Perm(), 0640u);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->Inode, st.st_ino);
  EXPECT_EQ(info->ModTime, core::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  EXPECT_TRUE(info->SameFile(InfoFromStat(st)));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace probe
