// Written by hand: no library here multiplexes plain TCP connects with
// asynchronous name resolution under a descriptor budget.
#include "platform/probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>

#include "platform/files.h"

namespace tovrask {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept back from the probes: the standard streams, the epoll
// descriptor, and the resolver's helper threads (the C library runs at most
// 20, each with a socket or /etc/hosts open).
constexpr size_t kReservedFds = 64;
// How often pending name lookups are polled while nothing else happens.
constexpr int kResolvePollMs = 5;

struct Addr {
  sockaddr_storage sa{};
  socklen_t len = 0;
};

enum class Phase { Fresh, Resolving, Ready, Connecting, Done };

struct Probe {
  Phase phase = Phase::Fresh;
  Clock::time_point start, deadline;
  std::vector<Addr> addrs;
  size_t next = 0;
  int fd = -1;
  std::string lastError;
};

// One name lookup shared by every target with that host. The request block
// must stay at a fixed address while the resolver works on it.
struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  std::vector<size_t> waiters;
};

bool literalAddr(const std::string& host, int port, Addr& a) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::vector<Addr> addrsOf(const addrinfo* ai, int port) {
  std::vector<Addr> out;
  for (; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Addr a;
    std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    uint16_t p = htons(static_cast<uint16_t>(port));
    if (ai->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&a.sa)->sin_port = p;
    } else {
      reinterpret_cast<sockaddr_in6*>(&a.sa)->sin6_port = p;
    }
    out.push_back(a);
  }
  return out;
}

std::string gaiText(int rc) {
  if (rc == EAI_SYSTEM) return errnoText(errno);
  return ::gai_strerror(rc);
}

void raiseFdLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

class Prober {
 public:
  Prober(const std::vector<ProbeTarget>& targets, int timeoutMs)
      : t_(targets), res_(targets.size()), p_(targets.size()), timeout_(timeoutMs) {}

  ~Prober() {
    for (auto& p : p_) {
      if (p.fd >= 0) ::close(p.fd);
    }
    if (epfd_ >= 0) ::close(epfd_);
    for (auto& l : pending_) {
      // A lookup still running in a helper thread writes into its block when
      // it ends: that block is left alive (the process ends soon after).
      int rc = ::gai_cancel(&l->cb);
      if (rc == EAI_NOTCANCELED) {
        (void)l.release();
      } else if (rc == EAI_ALLDONE && ::gai_error(&l->cb) == 0) {
        ::freeaddrinfo(l->cb.ar_result);
      }
    }
  }

  std::vector<ProbeResult> run() {
    budget_ = probeSocketBudget();
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
      std::string e = "epoll: " + errnoText(errno);
      for (auto& r : res_) r.error = e;
      return res_;
    }
    left_ = t_.size();
    begin();
    fill(Clock::now());
    submitLookups();
    while (left_ > 0) {
      auto now = Clock::now();
      expire(now);
      fill(now);
      if (left_ == 0) break;
      wait(now);
      pollLookups();
    }
    return std::move(res_);
  }

 private:
  void begin() {
    std::unordered_map<std::string, Lookup*> byHost;
    for (size_t i = 0; i < t_.size(); ++i) {
      const ProbeTarget& t = t_[i];
      if (t.host.empty() || t.port <= 0 || t.port > 65535) {
        finish(i, false, "no address");
        continue;
      }
      Addr a;
      if (literalAddr(t.host, t.port, a)) {
        p_[i].addrs.push_back(a);
        fresh_.push_back(i);
        continue;
      }
      // A name: its probe, and its deadline, start with the lookup.
      p_[i].phase = Phase::Resolving;
      Lookup*& l = byHost[t.host];
      if (l == nullptr) {
        auto owned = std::make_unique<Lookup>();
        owned->host = t.host;
        owned->hints.ai_family = AF_UNSPEC;
        owned->hints.ai_socktype = SOCK_STREAM;
        owned->cb.ar_name = owned->host.c_str();
        owned->cb.ar_request = &owned->hints;
        l = owned.get();
        pending_.push_back(std::move(owned));
      }
      l->waiters.push_back(i);
    }
  }

  // Starting the resolver's helper threads costs tens of milliseconds on a
  // busy router: literals take the free sockets first.
  void submitLookups() {
    if (pending_.empty()) return;
    auto now = Clock::now();
    for (auto& l : pending_) {
      for (size_t i : l->waiters) startClock(i, now);
    }
    std::vector<gaicb*> list;
    list.reserve(pending_.size());
    for (auto& l : pending_) list.push_back(&l->cb);
    // A refusal to queue shows in each request's own status below.
    (void)::getaddrinfo_a(GAI_NOWAIT, list.data(), static_cast<int>(list.size()), nullptr);
  }

  void startClock(size_t i, Clock::time_point now) {
    p_[i].start = now;
    p_[i].deadline = now + timeout_;
    started_.push_back(i);
  }

  void finish(size_t i, bool ok, std::string error) {
    Probe& p = p_[i];
    if (p.phase == Phase::Done) return;
    if (p.fd >= 0) {
      ::close(p.fd);  // also leaves the epoll set
      p.fd = -1;
      --open_;
    }
    p.phase = Phase::Done;
    res_[i].ok = ok;
    res_[i].error = std::move(error);
    if (ok) {
      res_[i].latencyMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p.start).count();
    }
    --left_;
  }

  // Starts connects for `i` from its next address; an address that fails at
  // once gives way to the next one.
  void connectNext(size_t i) {
    Probe& p = p_[i];
    while (p.next < p.addrs.size()) {
      const Addr& a = p.addrs[p.next++];
      int fd = ::socket(a.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        p.lastError = "socket: " + errnoText(errno);
        continue;
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) == 0) {
        ::close(fd);
        finish(i, true, "");
        return;
      }
      if (errno == EINPROGRESS) {
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = i;
        if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) {
          p.fd = fd;
          p.phase = Phase::Connecting;
          ++open_;
          return;
        }
        p.lastError = "epoll: " + errnoText(errno);
      } else {
        p.lastError = errnoText(errno);
      }
      ::close(fd);
    }
    finish(i, false, "connect " + t_[i].label + ": " + p.lastError);
  }

  // Probes start in time order, so `started_` is ordered by deadline too.
  void expire(Clock::time_point now) {
    while (!started_.empty()) {
      size_t i = started_.front();
      if (p_[i].phase != Phase::Done && p_[i].deadline > now) break;
      started_.pop_front();
      if (p_[i].phase == Phase::Resolving) {
        finish(i, false, "resolve " + t_[i].host + ": timed out");
      } else {
        finish(i, false, "connect " + t_[i].label + ": timed out");
      }
    }
  }

  // Hands free sockets out: resolved names first (their clocks already run),
  // then literals in order.
  void fill(Clock::time_point now) {
    while (open_ < budget_ && (!resolved_.empty() || !fresh_.empty())) {
      size_t i;
      if (!resolved_.empty()) {
        i = resolved_.front();
        resolved_.pop_front();
        if (p_[i].phase == Phase::Done) continue;
      } else {
        i = fresh_.front();
        fresh_.pop_front();
        startClock(i, now);
      }
      connectNext(i);
    }
  }

  void wait(Clock::time_point now) {
    int ms = -1;
    if (!started_.empty()) {
      auto d = p_[started_.front()].deadline - now;
      auto c = std::chrono::ceil<std::chrono::milliseconds>(d).count();
      ms = c < 0 ? 0 : static_cast<int>(c);
    }
    if (!pending_.empty() && (ms < 0 || ms > kResolvePollMs)) ms = kResolvePollMs;
    epoll_event evs[256];
    int n = ::epoll_wait(epfd_, evs, 256, ms);
    for (int k = 0; k < n; ++k) {
      size_t i = static_cast<size_t>(evs[k].data.u64);
      Probe& p = p_[i];
      if (p.phase != Phase::Connecting) continue;
      int e = 0;
      socklen_t len = sizeof e;
      if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
      if (e == 0) {
        finish(i, true, "");
        continue;
      }
      ::close(p.fd);
      p.fd = -1;
      --open_;
      p.lastError = errnoText(e);
      connectNext(i);
    }
  }

  void pollLookups() {
    for (size_t k = 0; k < pending_.size();) {
      Lookup& l = *pending_[k];
      int rc = ::gai_error(&l.cb);
      if (rc == EAI_INPROGRESS) {
        ++k;
        continue;
      }
      std::vector<Addr> addrs;
      std::string error;
      if (rc == 0) {
        addrs = addrsOf(l.cb.ar_result, 0);
        ::freeaddrinfo(l.cb.ar_result);
        if (addrs.empty()) error = "resolve " + l.host + ": no address";
      } else {
        error = "resolve " + l.host + ": " + gaiText(rc);
      }
      for (size_t i : l.waiters) {
        if (p_[i].phase == Phase::Done) continue;
        if (!error.empty()) {
          finish(i, false, error);
          continue;
        }
        p_[i].addrs = addrs;
        for (auto& a : p_[i].addrs) {
          uint16_t port = htons(static_cast<uint16_t>(t_[i].port));
          if (a.sa.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in*>(&a.sa)->sin_port = port;
          } else {
            reinterpret_cast<sockaddr_in6*>(&a.sa)->sin6_port = port;
          }
        }
        p_[i].phase = Phase::Ready;
        resolved_.push_back(i);
      }
      pending_[k] = std::move(pending_.back());
      pending_.pop_back();
    }
  }

  const std::vector<ProbeTarget>& t_;
  std::vector<ProbeResult> res_;
  std::vector<Probe> p_;
  std::chrono::milliseconds timeout_;
  int epfd_ = -1;
  size_t budget_ = 1;
  size_t open_ = 0;
  size_t left_ = 0;
  std::deque<size_t> fresh_;     // literals whose probe has not started
  std::deque<size_t> resolved_;  // names resolved, waiting for a socket
  std::deque<size_t> started_;   // every started probe, in order of start
  std::vector<std::unique_ptr<Lookup>> pending_;
};

}  // namespace

size_t probeSocketBudget() {
  raiseFdLimit();
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
  size_t limit = rl.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<size_t>(rl.rlim_cur);
  if (limit > 2 * kReservedFds) return limit - kReservedFds;
  return limit / 2 > 0 ? limit / 2 : 1;
}

std::vector<ProbeResult> probeTCP(const std::vector<ProbeTarget>& targets, int timeoutMs) {
  if (targets.empty()) return {};
  return Prober(targets, timeoutMs).run();
}

}  // namespace tovrask
