/*
 * Opens a TCP connection to a SOCKS5 proxy and has the proxy extend it to the wanted host, so that
 * the caller gets a descriptor ready for its own traffic. The descriptor is non-blocking: a read
 * or write is tried first and waits in poll only when it cannot proceed. One absolute deadline is
 * passed down through the steps, so a slow step leaves less time for the later ones. The exchange
 * has a fixed order of greeting, method choice, request and reply, and a Socket owns the
 * descriptor until success hands it on.
 */
#include "subscription/socks5.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/files.h"

namespace tovrask {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(15);

// Closes the descriptor unless it was handed on.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string hex2(unsigned char b) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    // The time left is computed anew on each round, so an interrupted poll does not lengthen the
    // wait. Less than a millisecond rounds down to 0 and counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // One poll lasts at most 60000 ms, which keeps the value within an int; with 90 s left, the
    // loop polls for 60 s and then for the other 30.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

Status sendAll(int fd, const std::string& data, Deadline deadline) {
  size_t done = 0;
  while (done < data.size()) {
    // A send may take only part of the data, so `done` marks where the next one resumes.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitReady(fd, POLLOUT, deadline)) return err("socks5: timed out");
    } else {
      return err("socks5: write: " + errnoText(errno));
    }
  }
  return {};
}

// Reads exactly n bytes; a proxy that closes the connection early fails it.
Result<std::string> readFull(int fd, size_t n, Deadline deadline) {
  std::string buf(n, '\0');
  size_t done = 0;
  while (done < n) {
    // Asking for no more than the missing bytes leaves whatever follows in the socket for the next
    // reader.
    ssize_t r = ::recv(fd, buf.data() + done, n - done, 0);
    if (r > 0) {
      done += static_cast<size_t>(r);
    } else if (r == 0) {
      return err("socks5: proxy closed the connection");
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!waitReady(fd, POLLIN, deadline)) return err("socks5: timed out");
    } else {
      return err("socks5: read: " + errnoText(errno));
    }
  }
  return buf;
}

// A non-blocking TCP connection to a numeric address, within the time-out.
Result<int> dialTCP(const std::string& addr, Deadline deadline) {
  // The last colon splits off the port: "[::1]:1080" gives "[::1]", whose brackets are removed
  // below, and "1080".
  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only: a name lookup here could block without regard to the deadline.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return err("dial " + addr + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  Socket s(::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return err("dial " + addr + ": socket: " + errnoText(errno));
  if (::connect(s.get(), res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return err("dial " + addr + ": connect: " + errnoText(errno));
    if (!waitReady(s.get(), POLLOUT, std::min(deadline, Clock::now() + kConnectTimeout))) {
      return err("dial " + addr + ": connect: timed out");
    }
    // Writable means only that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int e = 0;
    socklen_t len = sizeof e;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    if (e != 0) return err("dial " + addr + ": connect: " + errnoText(e));
  }
  return s.release();
}

}  // namespace

Result<int> subSocks5Dial(Deadline deadline, const std::string& proxyAddr, const std::string& host,
                          int64_t port) {
  auto fd = dialTCP(proxyAddr, deadline);
  if (!fd) return std::unexpected(fd.error());
  Socket s(*fd);

  // Greeting: version 5, one method, "no authentication".
  if (auto st = sendAll(s.get(), std::string("\x05\x01\x00", 3), deadline); !st)
    return std::unexpected(st.error());
  auto choice = readFull(s.get(), 2, deadline);
  if (!choice) return std::unexpected(choice.error());
  if ((*choice)[0] != 0x05 || (*choice)[1] != 0x00) {
    return err("socks5: no acceptable auth method (0x" + hex2(static_cast<unsigned char>((*choice)[1])) +
               ")");
  }
  if (host.size() > 255) return err("socks5: host too long");

  // CONNECT to a domain name (type 03), also for address literals: the proxy
  // resolves, so the router needs no working resolver of its own.
  std::string req("\x05\x01\x00\x03", 4);
  req += static_cast<char>(host.size());
  req += host;
  // The port goes high byte first: 443 is 0x01bb, sent as 0x01 and 0xbb.
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  if (auto st = sendAll(s.get(), req, deadline); !st) return std::unexpected(st.error());

  auto reply = readFull(s.get(), 4, deadline);
  if (!reply) return std::unexpected(reply.error());
  auto code = static_cast<unsigned char>((*reply)[1]);
  if (code != 0x00) return err("socks5: connect rejected (0x" + hex2(code) + ")");
  // The reply's address length depends on its type, and a two-byte port follows, so IPv4 leaves 4
  // + 2 = 6 bytes. They must be read here, or the caller would take them for the start of the
  // tunnelled stream.
  size_t addrLen = 0;
  switch (auto atyp = static_cast<unsigned char>((*reply)[3])) {
    case 0x01:
      addrLen = 4;
      break;
    case 0x04:
      addrLen = 16;
      break;
    case 0x03: {
      auto len = readFull(s.get(), 1, deadline);
      if (!len) return std::unexpected(len.error());
      addrLen = static_cast<unsigned char>((*len)[0]);
      break;
    }
    default:
      return err("socks5: bad reply atyp 0x" + hex2(atyp));
  }
  // The bound address and port mean nothing to a client.
  if (auto bound = readFull(s.get(), addrLen + 2, deadline); !bound) return std::unexpected(bound.error());
  return s.release();
}

}  // namespace tovrask
