// Raw HTTP over loopback for the tests of the web front: requests written
// byte for byte, answers read as they come, so that framing, pipelining and
// closed connections can be seen.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace httpapi::rawtest {

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made. A
// receive buffer in bytes, set before the connection is made, holds up a
// server that writes more than the client reads.
inline int connectLoopback(int port, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What one connection received after text was sent: everything until the
// server closed it, or until wait passed with the connection still open.
// With halfClose the client shuts its sending side after the text.
struct rawReply {
  std::string text;
  bool closed = false;
};

inline rawReply rawExchange(int port, const std::string& text, int waitSeconds = 5, bool halfClose = false) {
  rawReply out;
  int fd = connectLoopback(port);
  if (fd < 0) return out;
  timeval tv{waitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A server that answers before taking the whole request may stop reading.
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (halfClose) shutdown(fd, SHUT_WR);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.text.append(buf, static_cast<size_t>(n));
  out.closed = n == 0 || (n < 0 && errno == ECONNRESET);
  close(fd);
  return out;
}

// Sends request after request on fd, never reading, until the server stops
// taking them: it is then stuck on an answer nobody reads. False if it never
// stops. A short send time-out and a small send buffer make that soon.
inline bool pipelineUntilStuck(int fd, const std::string& request) {
  timeval tv{0, 300 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int small = 8192;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string many;
  for (int i = 0; i < 1000; ++i) many += request;
  for (int round = 0; round < 200; ++round) {
    for (size_t sent = 0; sent < many.size();) {
      ssize_t n = send(fd, many.data() + sent, many.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return true;
      sent += static_cast<size_t>(n);
    }
  }
  return false;
}

// One raw request on its own connection; returns the whole answer.
inline std::string rawRequest(int port, const std::string& text) { return rawExchange(port, text).text; }

}  // namespace httpapi::rawtest
