/*
 * Resolves names to socket addresses through c-ares, on the thread of whoever drives it. open()
 * makes a channel that reports its descriptors through Watch; the caller polls them and hands
 * readiness or a time-out to process(), from which c-ares calls onAnswer and that in turn the
 * caller's Done. resolveHost() is such a loop for a single name. A resolver must outlive its
 * lookups' use, since destroying it drops those unfinished.
 */
#include "platform/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace tovrask {

namespace {

using Clock = std::chrono::steady_clock;

// c-ares's own texts, which are the same on every C library; lower-cased
// like the system's error texts in our messages.
std::string aresText(int status) {
  std::string s = ::ares_strerror(status);
  // Plain ASCII arithmetic, free of the locale: 'D' (68) becomes 'd' (100).
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// One lookup in flight; owned by c-ares until its callback runs.
struct Pending {
  AsyncResolver::Done done;
};

}  // namespace

void setPort(SockAddr& a, int port) {
  // The port must fit in 16 bits, as the cast keeps only the low ones.
  uint16_t p = htons(static_cast<uint16_t>(port));
  if (a.sa.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&a.sa)->sin_port = p;
  } else if (a.sa.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&a.sa)->sin6_port = p;
  }
}

// The family and length are set only once the text has parsed, so after false the length is 0 and
// `a` is no usable address.
bool literalAddr(const std::string& host, SockAddr& a) {
  a = SockAddr{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    a.len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    a.len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::string addrText(const SockAddr& a) {
  // The longest IPv6 text fits, and so does any IPv4 one; another family leaves the buffer zeroed
  // and gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.sa.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.sa)->sin_addr, buf, sizeof buf);
  } else if (a.sa.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// c-ares keeps a raw pointer to this object for its socket callback, so it must stay at one
// address while the channel lives.
struct AsyncResolver::Impl {
  ares_channel channel = nullptr;
  Watch watch;

  static void onSocket(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Impl*>(data);
    if (self->watch) self->watch(fd, readable != 0, writable != 0);
  }

  static void onAnswer(void* arg, int status, int, ares_addrinfo* res) {
    // Takes back the Pending that lookup() released, so every return below frees it.
    std::unique_ptr<Pending> p(static_cast<Pending*>(arg));
    std::unique_ptr<ares_addrinfo, decltype(&::ares_freeaddrinfo)> owned(res, ::ares_freeaddrinfo);
    // The resolver is going away: nobody waits for the answer any more.
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
    std::vector<SockAddr> addrs;
    std::string error;
    if (status != ARES_SUCCESS) {
      error = aresText(status);
    } else {
      for (auto* n = res ? res->nodes : nullptr; n != nullptr; n = n->ai_next) {
        // The length check keeps the copy below within sockaddr_storage.
        if ((n->ai_family != AF_INET && n->ai_family != AF_INET6) || n->ai_addr == nullptr ||
            n->ai_addrlen > sizeof(sockaddr_storage)) {
          continue;
        }
        SockAddr a;
        std::memcpy(&a.sa, n->ai_addr, n->ai_addrlen);
        a.len = n->ai_addrlen;
        addrs.push_back(a);
      }
      // An empty `error` thus always comes with at least one address.
      if (addrs.empty()) error = "no address";
    }
    // Nothing may throw back into the library.
    try {
      p->done(std::move(addrs), std::move(error));
    } catch (...) {
    }
  }
};

AsyncResolver::AsyncResolver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsyncResolver::~AsyncResolver() {
  // This calls back into Impl, for unfinished lookups and closing sockets, so it must run while
  // impl_ still exists.
  if (impl_ && impl_->channel) ::ares_destroy(impl_->channel);
}

Result<std::unique_ptr<AsyncResolver>> AsyncResolver::open(Watch watch) {
  static std::once_flag once;
  static int initStatus = ARES_SUCCESS;
  // Initialised once per process; a failure is remembered and fails every later open() too.
  std::call_once(once, [] { initStatus = ::ares_library_init(ARES_LIB_INIT_ALL); });
  if (initStatus != ARES_SUCCESS) return err("resolver: " + aresText(initStatus));

  auto impl = std::make_unique<Impl>();
  impl->watch = std::move(watch);
  ares_options opts{};
  opts.sock_state_cb = &Impl::onSocket;
  // Stays valid when `impl` is moved into the resolver: only the pointer moves, not the object.
  opts.sock_state_cb_data = impl.get();
  // The hosts file first, then DNS, as the C library does on a router.
  char lookups[] = "fb";
  opts.lookups = lookups;
  int rc = ::ares_init_options(&impl->channel, &opts, ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS);
  if (rc == ARES_ENOMEM) throw std::bad_alloc();
  if (rc != ARES_SUCCESS) return err("resolver: " + aresText(rc));
  return std::unique_ptr<AsyncResolver>(new AsyncResolver(std::move(impl)));
}

void AsyncResolver::lookup(const std::string& host, Done done) {
  auto p = std::make_unique<Pending>();
  p->done = std::move(done);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ::ares_getaddrinfo(impl_->channel, host.c_str(), nullptr, &hints, &Impl::onAnswer, p.release());
}

void AsyncResolver::process(int fd, bool readable, bool writable) {
  ::ares_process_fd(impl_->channel, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
}

int AsyncResolver::nextTimeoutMs(int maxMs) const {
  timeval max{maxMs / 1000, (maxMs % 1000) * 1000};
  timeval tv{};
  timeval* next = ::ares_timeout(impl_->channel, &max, &tv);
  if (next == nullptr) return maxMs;
  // Rounded up, or a poll would wake just before the time-out is due and spin: 1 s and 200001 us
  // give 1201 ms, not 1200.
  long long ms = static_cast<long long>(next->tv_sec) * 1000 + (next->tv_usec + 999) / 1000;
  return static_cast<int>(ms < maxMs ? ms : maxMs);
}

Result<std::vector<SockAddr>> resolveHost(const std::string& host, Clock::time_point deadline) {
  // Declared before the resolver and so destroyed after it, because closing its sockets still
  // calls the watch.
  std::map<int, short> fds;  // the resolver's descriptors and what it waits for
  auto r = AsyncResolver::open([&fds](int fd, bool read, bool write) {
    if (!read && !write) {
      fds.erase(fd);
    } else {
      fds[fd] = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    }
  });
  if (!r) return err("resolve " + host + ": " + r.error().message);
  bool finished = false;
  std::vector<SockAddr> addrs;
  std::string error;
  (*r)->lookup(host, [&](std::vector<SockAddr> a, std::string e) {
    finished = true;
    addrs = std::move(a);
    error = std::move(e);
  });
  std::vector<pollfd> polled;
  // lookup() may already have called back, and then there is nothing to wait for.
  while (!finished) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Returning destroys the resolver, which drops the lookup without touching the locals its
    // callback captured.
    if (left <= 0) return err("resolve " + host + ": timed out");
    // The cap keeps the value within int; a later deadline only takes more rounds.
    int wait = (*r)->nextTimeoutMs(static_cast<int>(std::min<long long>(left, 60000)));
    polled.clear();
    // Polls a copy, since process() can change `fds` through the watch while the results are
    // walked.
    for (auto [fd, events] : fds) polled.push_back({fd, events, 0});
    int n = ::poll(polled.data(), polled.size(), wait);
    if (n <= 0) {
      (*r)->process(-1, false, false);
      continue;
    }
    for (const auto& p : polled) {
      // Errors and hang-ups count as readable, so that c-ares reads the socket and finds the
      // failure itself.
      if (p.revents == 0) continue;
      (*r)->process(p.fd, (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0, (p.revents & POLLOUT) != 0);
    }
  }
  if (!error.empty()) return err("resolve " + host + ": " + error);
  return addrs;
}

}  // namespace tovrask
