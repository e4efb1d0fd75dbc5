// Temp trees for the probe's tests, described as one line per entry:
//   "d:a/b"          a directory (parents made as needed)
//   "f:a/x=text"     a regular file with that content ("f:a/x" is empty)
//   "s:a/app.db"     a file that starts with the SQLite header
//   "l:a/link>dest"  a symbolic link to dest
//   "p:a/fifo"       a named pipe
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace probe::testing {

class TempTree {
 public:
  explicit TempTree(const std::vector<std::string>& spec = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "probe-XXXXXX").string();
    root_ = std::filesystem::canonical(mkdtemp(tmpl.data())).string();
    for (const auto& line : spec) Add(line);
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  void Add(const std::string& line) {
    const char kind = line[0];
    std::string rest = line.substr(2);
    std::string content;
    if (kind == 'f' || kind == 'l') {
      size_t sep = rest.find(kind == 'f' ? '=' : '>');
      if (sep != std::string::npos) {
        content = rest.substr(sep + 1);
        rest = rest.substr(0, sep);
      }
    }
    const std::filesystem::path p = path(rest);
    if (kind == 'd') {
      std::filesystem::create_directories(p);
      return;
    }
    std::filesystem::create_directories(p.parent_path());
    switch (kind) {
      case 'f':
        std::ofstream(p, std::ios::binary) << content;
        break;
      case 's':
        std::ofstream(p, std::ios::binary) << std::string("SQLite format 3\0", 16) << std::string(84, 'x');
        break;
      case 'l':
        std::filesystem::create_symlink(content, p);
        break;
      case 'p':
        mkfifo(p.c_str(), 0600);
        break;
    }
  }

 private:
  std::string root_;
};

}  // namespace probe::testing
