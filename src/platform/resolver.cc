#include "platform/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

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

// Lookups whose failure may be another name's doing, and so are tried
// once more on a channel of their own: c-ares fails every query pending on
// a name server whose TCP connection failed ("could not contact DNS
// servers"), as one name's truncated answer does when nothing listens on
// TCP; a time-out of c-ares's own may have been cut short the same way.
bool mayBeAnotherNames(int status) { return status == ARES_ECONNREFUSED || status == ARES_ETIMEOUT; }

// Channels of one retried lookup each, at most this many at a time: each
// holds a UDP socket per name server in use, and a TCP one for a long
// answer (within the prober's reserve of 64 descriptors).
constexpr size_t kRetryChannels = 16;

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

struct AsyncResolver::Impl {
  // A c-ares channel: the one all lookups share, or the channel of one
  // retried lookup, destroyed once it has answered.
  struct Channel {
    ares_channel ch = nullptr;
    bool done = false;
  };
  // One lookup in flight: owned by c-ares until its callback runs, then by
  // `waiting` until its retry starts.
  struct Pending {
    Impl* owner = nullptr;
    Channel* channel = nullptr;
    std::string host;
    Clock::time_point deadline;
    bool retried = false;
    int status = ARES_SUCCESS;  // the failure that called for the retry
    Done done;
  };

  Watch watch;
  Channel shared;
  std::list<Channel> retrying;
  std::deque<std::unique_ptr<Pending>> waiting;  // retries without a channel yet
  std::unordered_map<int, Channel*> sockets;     // each open socket's channel
  // The channel being called: c-ares calls back only from inside a call, so
  // a socket it opens or closes is that channel's.
  Channel* current = nullptr;

  ~Impl() {
    waiting.clear();
    for (Channel& c : retrying) destroy(c);
    destroy(shared);
  }

  // Calls into c-ares on `c`.
  template <typename F>
  void on(Channel& c, F f) {
    Channel* outer = std::exchange(current, &c);
    f();
    current = outer;
  }

  void destroy(Channel& c) {
    if (c.ch == nullptr) return;
    // Unfinished lookups end with ARES_EDESTRUCTION, without their Done.
    on(c, [&] { ::ares_destroy(c.ch); });
    c.ch = nullptr;
  }

  static void onSocket(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Impl*>(data);
    if (!readable && !writable) {
      self->sockets.erase(fd);
    } else if (self->current != nullptr) {
      self->sockets[fd] = self->current;
    }
    if (self->watch) self->watch(fd, readable != 0, writable != 0);
  }

  static void onAnswer(void* arg, int status, int, ares_addrinfo* res) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(arg));
    std::unique_ptr<ares_addrinfo, decltype(&::ares_freeaddrinfo)> owned(res, ::ares_freeaddrinfo);
    // The resolver is going away: nobody waits for the answer any more.
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
    Impl* self = p->owner;
    if (p->channel != &self->shared) p->channel->done = true;
    if (mayBeAnotherNames(status) && !p->retried) {
      p->retried = true;
      p->status = status;
      p->channel = nullptr;
      self->waiting.push_back(std::move(p));
      return;
    }
    std::vector<SockAddr> addrs;
    std::string error;
    if (status != ARES_SUCCESS) {
      error = aresText(status);
    } else {
      for (auto* n = res ? res->nodes : nullptr; n != nullptr; n = n->ai_next) {
        if ((n->ai_family != AF_INET && n->ai_family != AF_INET6) || n->ai_addr == nullptr ||
            n->ai_addrlen > sizeof(sockaddr_storage)) {
          continue;
        }
        SockAddr a;
        std::memcpy(&a.sa, n->ai_addr, n->ai_addrlen);
        a.len = n->ai_addrlen;
        addrs.push_back(a);
      }
      if (addrs.empty()) error = "no address";
    }
    finish(*p, std::move(addrs), std::move(error));
  }

  static void finish(Pending& p, std::vector<SockAddr> addrs, std::string error) {
    // Nothing may throw back into the library.
    try {
      p.done(std::move(addrs), std::move(error));
    } catch (...) {
    }
  }

  void start(Channel& c, std::unique_ptr<Pending> p) {
    p->owner = this;
    p->channel = &c;
    std::string host = p->host;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    on(c, [&] { ::ares_getaddrinfo(c.ch, host.c_str(), nullptr, &hints, &Impl::onAnswer, p.release()); });
  }

  // After each call from outside: channels that have answered go, and the
  // lookups waiting for a retry get channels of their own while there is
  // room and time. Never from inside c-ares, whose callbacks only take note.
  void settle() {
    if (current != nullptr) return;
    for (;;) {
      for (auto it = retrying.begin(); it != retrying.end();) {
        if (it->done) {
          destroy(*it);
          it = retrying.erase(it);
        } else {
          ++it;
        }
      }
      if (waiting.empty() || retrying.size() >= kRetryChannels) return;
      std::unique_ptr<Pending> p = std::move(waiting.front());
      waiting.pop_front();
      // Past its deadline, or without a channel, the lookup ends with its
      // first failure. The shared channel's configuration is copied as it
      // was read, without reading the files again.
      Channel c;
      if (Clock::now() >= p->deadline || ::ares_dup(&c.ch, shared.ch) != ARES_SUCCESS) {
        finish(*p, {}, aresText(p->status));
        continue;
      }
      retrying.push_back(c);
      start(retrying.back(), std::move(p));
    }
  }
};

AsyncResolver::AsyncResolver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsyncResolver::~AsyncResolver() = default;

Result<std::unique_ptr<AsyncResolver>> AsyncResolver::open(Watch watch) {
  static std::once_flag once;
  static int initStatus = ARES_SUCCESS;
  std::call_once(once, [] { initStatus = ::ares_library_init(ARES_LIB_INIT_ALL); });
  if (initStatus != ARES_SUCCESS) return err("resolver: " + aresText(initStatus));

  auto impl = std::make_unique<Impl>();
  impl->watch = std::move(watch);
  ares_options opts{};
  opts.sock_state_cb = &Impl::onSocket;
  opts.sock_state_cb_data = impl.get();  // ares_dup copies it for the retries' channels
  // The hosts file first, then DNS, as the C library does on a router.
  char lookups[] = "fb";
  opts.lookups = lookups;
  int rc = ::ares_init_options(&impl->shared.ch, &opts, ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS);
  if (rc == ARES_ENOMEM) throw std::bad_alloc();
  if (rc != ARES_SUCCESS) return err("resolver: " + aresText(rc));
  return std::unique_ptr<AsyncResolver>(new AsyncResolver(std::move(impl)));
}

void AsyncResolver::lookup(const std::string& host, Clock::time_point deadline, Done done) {
  auto p = std::make_unique<Impl::Pending>();
  p->host = host;
  p->deadline = deadline;
  p->done = std::move(done);
  impl_->start(impl_->shared, std::move(p));
  impl_->settle();
}

void AsyncResolver::process(int fd, bool readable, bool writable) {
  if (fd < 0) {
    // Time-outs and retries of every channel.
    impl_->on(impl_->shared, [&] { ::ares_process_fd(impl_->shared.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD); });
    for (Impl::Channel& c : impl_->retrying) {
      impl_->on(c, [&] { ::ares_process_fd(c.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD); });
    }
  } else if (auto it = impl_->sockets.find(fd); it != impl_->sockets.end()) {
    Impl::Channel& c = *it->second;
    impl_->on(c, [&] {
      ::ares_process_fd(c.ch, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
    });
  }
  impl_->settle();
}

int AsyncResolver::nextTimeoutMs(int maxMs) const {
  int best = maxMs;
  auto earliest = [&](const Impl::Channel& c) {
    timeval max{best / 1000, (best % 1000) * 1000};
    timeval tv{};
    timeval* next = ::ares_timeout(c.ch, &max, &tv);
    if (next == nullptr) return;
    long long ms = static_cast<long long>(next->tv_sec) * 1000 + (next->tv_usec + 999) / 1000;
    if (ms < best) best = static_cast<int>(ms);
  };
  earliest(impl_->shared);
  for (const Impl::Channel& c : impl_->retrying) earliest(c);
  return best;
}

Result<std::vector<SockAddr>> resolveHost(const std::string& host, Clock::time_point deadline) {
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
  (*r)->lookup(host, deadline, [&](std::vector<SockAddr> a, std::string e) {
    finished = true;
    addrs = std::move(a);
    error = std::move(e);
  });
  std::vector<pollfd> polled;
  while (!finished) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return err("resolve " + host + ": timed out");
    int wait = (*r)->nextTimeoutMs(static_cast<int>(std::min<long long>(left, 60000)));
    polled.clear();
    for (auto [fd, events] : fds) polled.push_back({fd, events, 0});
    int n = ::poll(polled.data(), polled.size(), wait);
    if (n <= 0) {
      (*r)->process(-1, false, false);
      continue;
    }
    for (const auto& p : polled) {
      if (p.revents == 0) continue;
      (*r)->process(p.fd, (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0, (p.revents & POLLOUT) != 0);
    }
  }
  if (!error.empty()) return err("resolve " + host + ": " + error);
  return addrs;
}

}  // namespace tovrask
