// Raw HTTP over loopback for the tests of the web front: requests written
// byte for byte, answers read as they come, so that framing, pipelining and
// closed connections can be seen.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace httpapi::rawtest {

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made. A
// receive buffer in bytes, set before the connection is made, holds up a
// server that writes more than the client reads. A largest segment like a
// real network's (loopback's is 64 KiB) lets a reader that takes less than
// that at a time open its window again, as it would over a network.
inline int connectLoopback(int port, int receiveBuffer = 0, int maxSegment = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (maxSegment > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof maxSegment);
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

// One answer framed by Content-Length as a reader at its own pace takes it:
// step bytes, then a pause, until slowFor has passed; then the rest as fast
// as it comes. Gives up after 20 s without a byte.
struct pacedRead {
  std::string head;
  size_t length = 0;  // announced
  size_t got = 0;     // of the body
  bool complete() const { return !head.empty() && got == length; }
};

inline pacedRead readPaced(int fd, size_t step, std::chrono::milliseconds pause, std::chrono::milliseconds slowFor) {
  pacedRead out;
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buf;
  char chunk[65536];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, chunk, 1);
    if (n <= 0) return out;
    buf.append(chunk, static_cast<size_t>(n));
  }
  out.head = buf;
  size_t at = buf.find("Content-Length: ");
  if (at == std::string::npos) return out;
  out.length = std::stoul(buf.substr(at + 16));
  const auto slowUntil = std::chrono::steady_clock::now() + slowFor;
  while (out.got < out.length) {
    const bool slow = std::chrono::steady_clock::now() < slowUntil;
    size_t want = std::min(out.length - out.got, slow ? step : sizeof chunk);
    for (size_t taken = 0; taken < want;) {
      ssize_t n = read(fd, chunk, std::min(sizeof chunk, want - taken));
      if (n <= 0) return out;
      taken += static_cast<size_t>(n);
      out.got += static_cast<size_t>(n);
    }
    if (slow) std::this_thread::sleep_for(pause);
  }
  return out;
}

// What fd receives until the server closes it, or until waitSeconds pass
// without a byte.
inline std::string readToEnd(int fd, int waitSeconds) {
  timeval tv{waitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The status line of the next answer on a kept-alive connection, its body
// (framed by Content-Length) read and dropped; empty when the connection
// ends first or nothing comes for waitSeconds.
inline std::string readAnswer(int fd, int waitSeconds) {
  timeval tv{waitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (read(fd, &c, 1) != 1) return "";
    head += c;
  }
  size_t at = head.find("Content-Length: ");
  size_t left = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  char buf[4096];
  while (left > 0) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, left));
    if (n <= 0) return "";
    left -= static_cast<size_t>(n);
  }
  return head.substr(0, head.find("\r\n"));
}

// Whether the server has closed fd (it reads as ended, or reset), waiting
// up to waitMs for that; whatever else comes first counts as open.
inline bool closedByServer(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) != 1) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// One raw request on its own connection; returns the whole answer.
inline std::string rawRequest(int port, const std::string& text) { return rawExchange(port, text).text; }

}  // namespace httpapi::rawtest
