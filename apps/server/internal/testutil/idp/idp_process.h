// Test helper: runs the OpenID provider of idp.mjs as a child process and
// signs in through its development login pages like a browser would
// (following redirects by hand and keeping cookies). Header-only; link
// cpp-httplib.
#pragma once

#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace testutil {

class IdpProcess {
 public:
  IdpProcess() = default;
  IdpProcess(const IdpProcess&) = delete;
  IdpProcess& operator=(const IdpProcess&) = delete;
  ~IdpProcess() { Stop(); }

  // Starts node on script with the options; true once it printed its ready
  // line (within ten seconds).
  bool Start(const std::string& script, const std::vector<std::string>& options) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // Node gets no share of our standard input: with it, a parent that
    // waits on its standard input for the end (the browser test's host)
    // saw an end at once, node presumably having made the shared open file
    // non-blocking, and shut its web front down before the first request.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> args{"node", script};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (line.rfind("ready ", 0) != 0) return false;
    issuer_ = line.substr(6, line.find('\n') - 6);
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  const std::string& issuer() const { return issuer_; }

 private:
  pid_t pid_ = -1;
  std::string issuer_;
};

// Splits an absolute http URL into "scheme://host:port" and the rest.
inline std::pair<std::string, std::string> SplitURL(const std::string& url) {
  size_t start = url.find("://");
  size_t slash = start == std::string::npos ? std::string::npos : url.find('/', start + 3);
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

// Walks the provider's development login from the authorization URL until
// the provider redirects to redirectPrefix; returns that final address
// (carrying code and state), or nullopt.
inline std::optional<std::string> DevLogin(const std::string& authorizationURL, const std::string& login,
                                           const std::string& redirectPrefix) {
  auto [origin, path] = SplitURL(authorizationURL);
  httplib::Client client(origin);
  client.set_connection_timeout(5);
  // The addresses are already encoded; re-encoding would turn "+" into "%2B".
  client.set_url_encode(false);
  client.set_read_timeout(10);
  // name -> (value, path); sent only under their path, as a browser does.
  std::map<std::string, std::pair<std::string, std::string>> cookies;
  std::string current;
  auto cookieHeader = [&] {
    std::string out;
    for (auto& [k, v] : cookies) {
      if (v.first.empty() || current.rfind(v.second, 0) != 0) continue;
      out += (out.empty() ? "" : "; ") + k + "=" + v.first;
    }
    return out;
  };
  auto keep = [&](const httplib::Response& res) {
    size_t n = res.get_header_value_count("Set-Cookie");
    for (size_t i = 0; i < n; ++i) {
      std::string c = res.get_header_value("Set-Cookie", i);
      std::string pair = c.substr(0, c.find(';'));
      size_t eq = pair.find('=');
      std::string path = "/";
      std::string lower = c;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (size_t at = lower.find("path="); at != std::string::npos) path = c.substr(at + 5, c.find(';', at) - at - 5);
      if (eq != std::string::npos) cookies[pair.substr(0, eq)] = {pair.substr(eq + 1), path};
    }
  };
  std::string next = path;
  for (int step = 0; step < 12; ++step) {
    current = next;
    httplib::Headers h{{"Cookie", cookieHeader()}};
    auto res = client.Get(next.c_str(), h);
    if (!res) return std::nullopt;
    keep(*res);
    if (res->status >= 300 && res->status < 400) {
      std::string loc = res->get_header_value("Location");
      if (loc.rfind(redirectPrefix, 0) == 0) return loc;
      next = loc.rfind("http", 0) == 0 ? SplitURL(loc).second : loc;
      continue;
    }
    if (res->status != 200) return std::nullopt;
    // A login form or a consent form: post it.
    const std::string& body = res->body;
    size_t action = body.find("action=\"");
    if (action == std::string::npos) return std::nullopt;
    std::string target = body.substr(action + 8, body.find('"', action + 8) - action - 8);
    if (target.rfind("http", 0) == 0) target = SplitURL(target).second;
    std::string form;
    if (body.find("name=\"login\"") != std::string::npos) {
      form = "prompt=login&login=" + httplib::detail::encode_query_param(login) + "&password=any";
    } else {
      form = "prompt=consent";
    }
    current = target;
    httplib::Headers ph{{"Cookie", cookieHeader()}};
    auto posted = client.Post(target.c_str(), ph, form, "application/x-www-form-urlencoded");
    if (!posted) return std::nullopt;
    keep(*posted);
    if (posted->status < 300 || posted->status >= 400) return std::nullopt;
    std::string loc = posted->get_header_value("Location");
    if (loc.rfind(redirectPrefix, 0) == 0) return loc;
    next = loc.rfind("http", 0) == 0 ? SplitURL(loc).second : loc;
  }
  return std::nullopt;
}

}  // namespace testutil
