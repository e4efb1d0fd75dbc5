// Test-only fixtures shared by the packages' tests.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "backup-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes text to path (replacing it); false on failure.
bool WriteFile(const std::string& path, const std::string& text);

// Lowers the limit of open handles so that exactly n more can be opened,
// until the end of the scope.
class HandleLimit {
 public:
  explicit HandleLimit(int n);
  ~HandleLimit();
  HandleLimit(const HandleLimit&) = delete;
  HandleLimit& operator=(const HandleLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

// Runs fn on the thread that reaches a moment (core::Moment), with the
// moment's name, from construction to destruction. One at a time.
class MomentWatch {
 public:
  explicit MomentWatch(std::function<void(std::string_view)> fn);
  ~MomentWatch();
  MomentWatch(const MomentWatch&) = delete;
  MomentWatch& operator=(const MomentWatch&) = delete;
};

// Takes the process log's lines (each whole, with its "\n") from
// construction to destruction, when standard error gets them again.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::vector<std::string> Lines() const;
  // The lines that hold every one of the parts.
  std::vector<std::string> With(std::initializer_list<std::string_view> parts) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs a shell command line; returns its exit status (-1 when it could not run).
int Run(const std::string& command);

// Certificates made by a throw-away test CA with the openssl tool: a CA, a
// server and a client certificate issued by it, and a second CA with a server
// certificate of its own, for refusal tests. All files are PEM in dir.
struct TestPKI {
  std::string CACert, CAKey;
  std::string ServerCert, ServerKey;
  std::string ClientCert, ClientKey;
  std::string OtherCACert, OtherServerCert, OtherServerKey;
};
// Empty fields on failure.
TestPKI MakeTestPKI(const std::string& dir);

}  // namespace testutil
