// Written by hand: no library here multiplexes plain TCP connects and name
// lookups under a descriptor budget.
#include "platform/probe.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "platform/files.h"
#include "platform/parallel.h"
#include "platform/resolver.h"

namespace tovrask {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept back from the probes: the standard streams, the epoll
// descriptor, and the resolver's (one socket per name server, a TCP one for
// an answer too long for UDP, /etc/hosts while it is read; the same for
// each of at most 16 lookups retried on channels of their own).
constexpr size_t kReservedFds = 64;
// epoll data of a resolver descriptor: the descriptor with this bit set;
// a probe's data is its index.
constexpr uint64_t kResolverTag = uint64_t{1} << 63;
// Probing is mostly the kernel's work of starting and closing connects, and
// with thousands of targets that work decides when the last probe starts
// (and ends, a time-out later). Above this many targets per thread the
// targets are shared among the CPUs.
constexpr size_t kTargetsPerThread = 512;

enum class Phase { Fresh, Resolving, Ready, Connecting, Done };

struct Probe {
  Phase phase = Phase::Fresh;
  Clock::time_point start, deadline;
  Clock::time_point attempt;  // the start of the connect in progress
  std::vector<SockAddr> addrs;
  size_t next = 0;
  int fd = -1;
  std::string lastError;
};

// Raises the soft limit of open files towards the hard one, as far as
// `wanted` sockets and the reserve need: a router's 1024 (the hard limit
// often higher) would otherwise split 5,000 probes into waves, each a
// time-out long for its silent targets. Not beyond what is needed: the
// programs the report starts inherit the limit. Where the limits allow no
// more, or the kernel refuses, the soft limit stays as it was and so does
// the budget it gives.
void raiseFdLimit(size_t wanted) {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
  rlim_t need = static_cast<rlim_t>(wanted) + kReservedFds;
  if (rl.rlim_cur >= need) return;
  rlim_t target = rl.rlim_max == RLIM_INFINITY ? need : std::min(need, rl.rlim_max);
  if (target <= rl.rlim_cur) return;
  rl.rlim_cur = target;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

class Prober {
 public:
  Prober(const std::vector<ProbeTarget>& targets, int timeoutMs, size_t budget,
         std::function<void()> allStarted)
      : t_(targets),
        res_(targets.size()),
        p_(targets.size()),
        timeout_(timeoutMs),
        budget_(budget),
        allStarted_(std::move(allStarted)) {}

  ~Prober() {
    // The resolver first: it tells the epoll set about the sockets it closes.
    resolver_.reset();
    for (auto& p : p_) {
      if (p.fd >= 0) ::close(p.fd);
    }
    if (epfd_ >= 0) ::close(epfd_);
  }

  std::vector<ProbeResult> run() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return failAll("epoll: " + errnoText(errno));
    left_ = t_.size();
    begin();
    fill(Clock::now());
    if (!names_.empty()) {
      if (auto st = startLookups(); !st) {
        for (const auto& [host, waiters] : names_) {
          for (size_t i : waiters) finish(i, false, st.error().message);
        }
      }
    }
    while (left_ > 0) {
      auto now = Clock::now();
      expire(now);
      fill(now);
      if (allStarted_ && fresh_.empty() && resolved_.empty()) std::exchange(allStarted_, nullptr)();
      if (left_ == 0) break;
      wait(now);
    }
    if (allStarted_) std::exchange(allStarted_, nullptr)();
    return std::move(res_);
  }

 private:
  std::vector<ProbeResult> failAll(const std::string& e) {
    for (auto& r : res_) r.error = e;
    if (allStarted_) std::exchange(allStarted_, nullptr)();
    return std::move(res_);
  }

  void begin() {
    for (size_t i = 0; i < t_.size(); ++i) {
      const ProbeTarget& t = t_[i];
      if (t.host.empty() || t.port <= 0 || t.port > 65535) {
        finish(i, false, "no address");
        continue;
      }
      SockAddr a;
      if (literalAddr(t.host, a)) {
        setPort(a, t.port);
        p_[i].addrs.push_back(a);
        fresh_.push_back(i);
        continue;
      }
      // A name: its probe, and its deadline, start with the lookup, which
      // every target of that name shares.
      p_[i].phase = Phase::Resolving;
      names_[t.host].push_back(i);
    }
  }

  // Literals have taken the free sockets first; now every name at once.
  Status startLookups() {
    auto r = AsyncResolver::open([this](int fd, bool read, bool write) { watchResolver(fd, read, write); });
    if (!r) return std::unexpected(r.error());
    resolver_ = std::move(*r);
    auto now = Clock::now();
    for (const auto& [host, waiters] : names_) {
      for (size_t i : waiters) startClock(i, now);
    }
    for (const auto& [host, waiters] : names_) {
      const std::string* name = &host;
      resolver_->lookup(host, now + timeout_, [this, name](std::vector<SockAddr> addrs, std::string error) {
        resolved(*name, std::move(addrs), error);
      });
    }
    return {};
  }

  void watchResolver(int fd, bool read, bool write) {
    epoll_event ev{};
    ev.events = (read ? uint32_t{EPOLLIN} : 0u) | (write ? uint32_t{EPOLLOUT} : 0u);
    ev.data.u64 = kResolverTag | static_cast<uint64_t>(fd);
    if (!read && !write) {
      (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    } else if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) {
      (void)::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  void resolved(const std::string& host, std::vector<SockAddr> addrs, const std::string& error) {
    for (size_t i : names_[host]) {
      if (p_[i].phase == Phase::Done) continue;
      if (!error.empty()) {
        finish(i, false, "resolve " + host + ": " + error);
        continue;
      }
      p_[i].addrs = addrs;
      for (auto& a : p_[i].addrs) setPort(a, t_[i].port);
      p_[i].phase = Phase::Ready;
      resolved_.push_back(i);
    }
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
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p.attempt).count();
    }
    --left_;
  }

  // Starts connects for `i` from its next address; an address that fails at
  // once gives way to the next one.
  void connectNext(size_t i) {
    Probe& p = p_[i];
    while (p.next < p.addrs.size()) {
      const SockAddr& a = p.addrs[p.next++];
      p.attempt = Clock::now();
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
    if (resolver_) ms = resolver_->nextTimeoutMs(ms < 0 ? 60000 : ms);
    epoll_event evs[256];
    int n = ::epoll_wait(epfd_, evs, 256, ms);
    for (int k = 0; k < n; ++k) {
      uint64_t data = evs[k].data.u64;
      if (data & kResolverTag) {
        if (resolver_) {
          resolver_->process(static_cast<int>(data & ~kResolverTag),
                             (evs[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0,
                             (evs[k].events & EPOLLOUT) != 0);
        }
        continue;
      }
      size_t i = static_cast<size_t>(data);
      Probe& p = p_[i];
      if (p.phase != Phase::Connecting) continue;
      // Writable without an error or hang-up: the handshake is done (a
      // socket still connecting is never writable).
      if ((evs[k].events & (EPOLLERR | EPOLLHUP)) == 0) {
        finish(i, true, "");
        continue;
      }
      // Otherwise the outcome through connect itself: its failure as an
      // ordinary errno (which, unlike the value that SO_ERROR reads, an
      // emulator of another CPU translates), or "already connected".
      const SockAddr& a = p.addrs[p.next - 1];
      int e = 0;
      if (::connect(p.fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) != 0 && errno != EISCONN)
        e = errno;
      if (e == EALREADY || e == EINPROGRESS || e == EINTR) continue;  // not settled yet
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
    // The resolver's own time-outs and retries.
    if (resolver_) resolver_->process(-1, false, false);
  }

  const std::vector<ProbeTarget>& t_;
  std::vector<ProbeResult> res_;
  std::vector<Probe> p_;
  std::chrono::milliseconds timeout_;
  size_t budget_;
  std::function<void()> allStarted_;  // emptied once called
  int epfd_ = -1;
  size_t open_ = 0;
  size_t left_ = 0;
  std::unordered_map<std::string, std::vector<size_t>> names_;  // host -> its targets
  std::unique_ptr<AsyncResolver> resolver_;
  std::deque<size_t> fresh_;     // literals whose probe has not started
  std::deque<size_t> resolved_;  // names resolved, waiting for a socket
  std::deque<size_t> started_;   // every started probe, in order of start
};

}  // namespace

size_t probeSocketBudget(size_t wanted) {
  raiseFdLimit(wanted);
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
  size_t limit = rl.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<size_t>(rl.rlim_cur);
  if (limit > 2 * kReservedFds) return limit - kReservedFds;
  return limit / 2 > 0 ? limit / 2 : 1;
}

std::vector<ProbeResult> probeTCP(const std::vector<ProbeTarget>& targets, int timeoutMs,
                                  const std::function<void()>& allStarted) {
  if (targets.empty()) {
    if (allStarted) allStarted();
    return {};
  }
  size_t budget = probeSocketBudget(targets.size());
  size_t n = shareCount(targets.size(), kTargetsPerThread);
  if (n <= 1) return Prober(targets, timeoutMs, budget, allStarted).run();

  // Each share has its part of the sockets. Literals are dealt in turn; all
  // targets of one name go to the same share, so each name is looked up once.
  std::vector<std::vector<ProbeTarget>> shares(n);
  std::vector<std::vector<size_t>> origin(n);
  for (size_t i = 0; i < targets.size(); ++i) {
    SockAddr a;
    const std::string& host = targets[i].host;
    size_t k = host.empty() || literalAddr(host, a) ? i % n : std::hash<std::string>{}(host) % n;
    shares[k].push_back(targets[i]);
    origin[k].push_back(i);
  }
  // The last share to have started everything tells the caller.
  std::atomic<size_t> starting = n;
  std::function<void()> shareStarted;
  if (allStarted) {
    shareStarted = [&starting, &allStarted] {
      if (starting.fetch_sub(1) == 1) allStarted();
    };
  }
  std::vector<ProbeResult> res(targets.size());
  size_t each = std::max<size_t>(1, budget / n);
  runShares(n, [&](size_t k) {
    auto part = Prober(shares[k], timeoutMs, each, shareStarted).run();
    for (size_t j = 0; j < part.size(); ++j) res[origin[k][j]] = std::move(part[j]);
  });
  return res;
}

}  // namespace tovrask
