// Name lookups that never block the thread and end at the caller's deadline:
// c-ares, for the prober (any number of names at once on the prober's own
// event loop) and for the subscription fetch (one name per redirect hop).
//
// Names are looked up in /etc/hosts first, then with the name servers of
// /etc/resolv.conf (the options c-ares reads there apply to each server;
// c-ares 1.18 reads "retrans:" and "retry:", not "timeout:" and "attempts:"). All
// lookups of one AsyncResolver share one socket per name server, so their number
// costs no descriptors; a lookup whose deadline passes is simply dropped,
// which a blocking getaddrinfo() in a thread could not be.
//
// Sharing must not make one name's failure every name's: c-ares fails every
// query pending on a name server whose TCP connection fails (one name's
// truncated answer with nothing listening on TCP, or a connection closed
// unanswered) with "could not contact DNS servers". A lookup that ends so, or
// with a time-out of c-ares's own, is tried once more, before its deadline,
// on a channel of its own (at most 16 at a time), where only its own answers
// count. So each distinct name is looked up once, and once more only after
// such a failure.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tovrask {

// One address of a name; the port is 0 until the caller sets it.
struct SockAddr {
  sockaddr_storage sa{};
  socklen_t len = 0;
};

// Sets the port of an IPv4 or IPv6 address.
void setPort(SockAddr& a, int port);
// An IPv4 or IPv6 literal (without brackets) as an address, else false.
bool literalAddr(const std::string& host, SockAddr& a);

class AsyncResolver {
 public:
  // Called at the end of each lookup: the addresses in the order the resolver
  // gave them, or the reason it failed ("domain name not found").
  using Done = std::function<void(std::vector<SockAddr> addrs, std::string error)>;
  // Called when the resolver starts or stops waiting on a descriptor: `read`
  // and `write` say for what; both false: the descriptor is being closed.
  using Watch = std::function<void(int fd, bool read, bool write)>;

  // A resolver with the system's configuration as it is now.
  static Result<std::unique_ptr<AsyncResolver>> open(Watch watch);
  // Drops every unfinished lookup without calling its Done.
  ~AsyncResolver();
  AsyncResolver(const AsyncResolver&) = delete;
  AsyncResolver& operator=(const AsyncResolver&) = delete;

  // Starts a lookup of `host` for IPv4 and IPv6 addresses; its retry (above)
  // starts only before `deadline`. `done` may run before this returns (a
  // name in /etc/hosts).
  void lookup(const std::string& host, std::chrono::steady_clock::time_point deadline, Done done);
  // Handles what a watched descriptor is ready for, and the resolver's own
  // time-outs and retries (call it with fd -1 when a wait times out).
  void process(int fd, bool readable, bool writable);
  // Milliseconds until the resolver next needs process(), at most `maxMs`.
  int nextTimeoutMs(int maxMs) const;

 private:
  struct Impl;
  explicit AsyncResolver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Looks `host` up and waits for the answer until `deadline`. Errors read
// "resolve HOST: REASON" ("timed out" at the deadline).
Result<std::vector<SockAddr>> resolveHost(const std::string& host,
                                          std::chrono::steady_clock::time_point deadline);

// The numeric text of an address, IPv6 without brackets.
std::string addrText(const SockAddr& a);

}  // namespace tovrask
