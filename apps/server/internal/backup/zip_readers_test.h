// Test helpers: temp folders and the independent ZIP readers (Info-ZIP
// unzip, Python's zipfile, libzip) that every written archive must satisfy.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backup/zip_writer.h"
#include "core/result.h"

namespace backup::ziptest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ziptest-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    path_ = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs cmd through the shell; stdout and stderr together.
inline CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Python's view of an archive: {"bad": first bad CRC or null, "entries": [...]}
// with name, compress_type, create_system, external_attr, extra (hex),
// flag_bits, file_size and date_time per entry.
inline nlohmann::json PythonZipInfo(const std::string& path, bool testCRCs = true) {
  static const char* script = R"PY(
import sys, zipfile, json
z = zipfile.ZipFile(sys.argv[1])
out = {"bad": z.testzip() if sys.argv[2] == "1" else None, "entries": []}
for i in z.infolist():
    out["entries"].append({"name": i.filename, "compress_type": i.compress_type,
        "create_system": i.create_system, "external_attr": i.external_attr,
        "extra": i.extra.hex(), "flag_bits": i.flag_bits, "file_size": i.file_size, "compress_size": i.compress_size,
        "date_time": list(i.date_time)})
print(json.dumps(out))
)PY";
  auto r = RunCommand("python3 -c " + Quote(script) + " " + Quote(path) + (testCRCs ? " 1" : " 0"));
  if (r.status != 0) return nlohmann::json{{"error", r.output}};
  return nlohmann::json::parse(r.output, nullptr, false);
}

struct LibzipEntry {
  std::string name;
  std::string data;  // empty when reading was not asked for
  uint64_t size = 0;
  uint8_t opsys = 0;
  uint32_t attributes = 0;
};

// Opens with consistency checks and reads every entry to its end (CRC-32
// checked by libzip). keepData false discards the bytes. Sets *error on any
// failure.
inline std::vector<LibzipEntry> LibzipRead(const std::string& path, std::string* error, bool keepData = true) {
  std::vector<LibzipEntry> out;
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!za) {
    *error = "zip_open failed with " + std::to_string(code);
    return out;
  }
  zip_int64_t n = zip_get_num_entries(za, 0);
  std::vector<char> buf(1 << 20);
  for (zip_int64_t i = 0; i < n; ++i) {
    LibzipEntry e;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0) {
      *error = "stat failed";
      break;
    }
    e.name = st.name;
    e.size = st.size;
    zip_file_get_external_attributes(za, i, 0, &e.opsys, &e.attributes);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (!f) {
      *error = std::string("fopen ") + e.name + ": " + zip_strerror(za);
      break;
    }
    zip_int64_t got;
    while ((got = zip_fread(f, buf.data(), buf.size())) > 0) {
      if (keepData) e.data.append(buf.data(), static_cast<size_t>(got));
    }
    if (got < 0) *error = std::string("read ") + e.name + ": " + zip_file_strerror(f);
    zip_fclose(f);
    out.push_back(std::move(e));
    if (!error->empty()) break;
  }
  zip_close(za);
  return out;
}

// The error's text, empty for none.
inline std::string ErrText(const core::Error& err) { return err.Text(); }
template <class T>
std::string ErrText(const core::Result<T>& r) {
  return r ? "" : r.error().Text();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Bytes that do not compress.
inline std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&out[i], &v, std::min<size_t>(8, n - i));
  }
  return out;
}

// Keeps what is written into it.
class StringSink : public ByteSink {
 public:
  core::Error Write(const char* data, size_t n) override {
    bytes.append(data, n);
    return {};
  }
  std::string bytes;
};

// Threads of this process, the caller's included, that are not on their
// way out. A thread that has been joined may still be listed for a moment,
// until the kernel has reaped it; but the kernel marks it exiting (the
// PF_EXITING bit of the flags in its stat) before a join can return, so it
// is never counted, however late it goes.
// The /proc entries of this process's threads. A thread that goes while the
// folder is read can make the reading fail (ESRCH): it is read again.
inline std::vector<std::filesystem::path> TaskPaths() {
  for (;;) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/task", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) out.push_back(it->path());
    if (!ec) return out;
  }
}

// The stat line of a thread's /proc entry; none once the thread is gone (a
// read of an exiting thread's stat fails with ESRCH, which a file stream
// would throw).
inline std::optional<std::string> TaskStat(const std::filesystem::path& task) {
  const int fd = ::open((task / "stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return out;
}

inline size_t ThreadCount() {
  constexpr unsigned long kExiting = 0x4;
  size_t n = 0;
  for (const auto& task : TaskPaths()) {
    const std::string stat = TaskStat(task).value_or("");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos) continue;  // reaped meanwhile
    // After the name in parentheses: state, then fields 4 to 9 of stat(5);
    // flags is field 9.
    std::istringstream rest(stat.substr(name + 2));
    std::string field;
    for (int i = 3; i <= 9 && rest >> field; ++i) {
    }
    if (rest && (std::stoul(field) & kExiting) == 0) ++n;
  }
  return n;
}

}  // namespace backup::ziptest
