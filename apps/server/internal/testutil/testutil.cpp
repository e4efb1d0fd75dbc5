#include "testutil/testutil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "core/log.h"
#include "core/moment.h"

namespace testutil {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // On failure the path stays empty and the test fails on its first file.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Tests may leave read-only folders behind; make them writable first.
  Run("chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'");
}

HandleLimit::HandleLimit(int n) {
  getrlimit(RLIMIT_NOFILE, &saved_);
  // The limit bounds a new handle's number, not how many are open: it is put
  // just past the n-th free number, so that exactly n are left whatever
  // numbers this process was started with (a test runner may leave some open
  // high up, or none at all).
  int fd = 0;
  for (int free = 0; free < n; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ++free;
  }
  while (::fcntl(fd, F_GETFD) != -1) ++fd;
  struct rlimit low = saved_;
  low.rlim_cur = static_cast<rlim_t>(fd);
  setrlimit(RLIMIT_NOFILE, &low);
}

HandleLimit::~HandleLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

CapturedLog::CapturedLog() {
  core::log::SetOutput([this](const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  });
}

CapturedLog::~CapturedLog() { core::log::SetOutput(nullptr); }

namespace {

// Installed before the hook that reads it, cleared after the hook is gone.
std::function<void(std::string_view)> watching;

}  // namespace

MomentWatch::MomentWatch(std::function<void(std::string_view)> fn) {
  watching = std::move(fn);
  core::SetMomentHook([](std::string_view name) { watching(name); });
}

MomentWatch::~MomentWatch() {
  core::SetMomentHook(nullptr);
  watching = nullptr;
}

std::vector<std::string> CapturedLog::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> CapturedLog::With(std::initializer_list<std::string_view> parts) const {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    bool all = true;
    for (std::string_view part : parts) all = all && line.find(part) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int Run(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TestPKI MakeTestPKI(const std::string& dir) {
  TestPKI p;
  auto f = [&](const char* name) { return dir + "/" + name; };
  auto quiet = [](const std::string& cmd) { return Run(cmd + " >/dev/null 2>&1") == 0; };
  auto makeCA = [&](const std::string& key, const std::string& cert, const std::string& name) {
    return quiet("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + name + "' -keyout '" + key +
                 "' -out '" + cert + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
  };
  auto issue = [&](const std::string& caKey, const std::string& caCert, const std::string& key,
                   const std::string& cert, const std::string& name, const std::string& usage) {
    std::string csr = cert + ".csr", ext = cert + ".ext";
    if (!WriteFile(ext, "basicConstraints=CA:FALSE\nextendedKeyUsage=" + usage + "\nsubjectAltName=DNS:" + name + "\n")) {
      return false;
    }
    return quiet("openssl req -newkey rsa:2048 -nodes -subj '/CN=" + name + "' -keyout '" + key + "' -out '" + csr + "'") &&
           quiet("openssl x509 -req -in '" + csr + "' -CA '" + caCert + "' -CAkey '" + caKey +
                 "' -CAcreateserial -days 2 -extfile '" + ext + "' -out '" + cert + "'");
  };
  if (!makeCA(f("ca.key"), f("ca.crt"), "test platform CA") ||
      !issue(f("ca.key"), f("ca.crt"), f("server.key"), f("server.crt"), "gateway.test", "serverAuth") ||
      !issue(f("ca.key"), f("ca.crt"), f("client.key"), f("client.crt"), "app.test", "clientAuth") ||
      !makeCA(f("other-ca.key"), f("other-ca.crt"), "another CA") ||
      !issue(f("other-ca.key"), f("other-ca.crt"), f("other-server.key"), f("other-server.crt"), "gateway.test",
             "serverAuth")) {
    return p;
  }
  p.CACert = f("ca.crt");
  p.CAKey = f("ca.key");
  p.ServerCert = f("server.crt");
  p.ServerKey = f("server.key");
  p.ClientCert = f("client.crt");
  p.ClientKey = f("client.key");
  p.OtherCACert = f("other-ca.crt");
  p.OtherServerCert = f("other-server.crt");
  p.OtherServerKey = f("other-server.key");
  return p;
}

}  // namespace testutil
