// probeTCP against real loopback sockets of this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/probe.h"

namespace tovrask {
namespace {

// A listening socket on 127.0.0.1 that accepts and closes until destroyed.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener";
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([fd = fd_] {
      int c;
      while ((c = ::accept(fd, nullptr, nullptr)) >= 0) ::close(c);
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accepting thread
    accepter_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
};

// A port that nothing listens on: bound, never listened to.
int closedPort() {
  static int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(ProbeTCP, Outcomes) {
  Listener l;
  int closed = closedPort();
  std::string cp = std::to_string(closed);
  int started = 0;  // calls of the callback once every connect is under way
  auto res = probeTCP({{"127.0.0.1", l.port(), "a"},
                       {"127.0.0.1", closed, "127.0.0.1:" + cp},
                       {"", 80, ""},
                       {"127.0.0.1", 0, ""},
                       {"localhost", closed, "localhost:" + cp}},
                      2000, [&started] { ++started; });
  EXPECT_EQ(started, 1);
  ASSERT_EQ(res.size(), 5u);
  EXPECT_TRUE(res[0].ok) << res[0].error;
  EXPECT_EQ(res[0].error, "");
  EXPECT_LT(res[0].latencyMs, 1000);
  EXPECT_EQ((std::tuple{res[1].ok, res[1].error}),
            (std::tuple{false, "connect 127.0.0.1:" + cp + ": connection refused"}));
  EXPECT_EQ(res[2].error, "no address");
  EXPECT_EQ(res[3].error, "no address");
  EXPECT_FALSE(res[4].ok);
  EXPECT_EQ(res[4].error.rfind("connect localhost:" + cp + ": ", 0), 0u) << res[4].error;
  EXPECT_EQ(res[1].latencyMs, 0);
}

// Enough targets to be shared among threads: every result lands at its own
// target's index, names included.
TEST(ProbeTCP, ManyTargetsKeepTheirOrder) {
  Listener l;
  int closed = closedPort();
  std::vector<ProbeTarget> targets;
  for (int i = 0; i < 1200; ++i) {
    switch (i % 4) {
      case 0:
        targets.push_back({"127.0.0.1", l.port(), "open"});
        break;
      case 1:
        targets.push_back({"127.0.0.1", closed, "closed"});
        break;
      case 2:
        targets.push_back({"", 80, ""});
        break;
      default:
        targets.push_back({"localhost", l.port(), "name"});
        break;
    }
  }
  std::atomic<int> started = 0;
  auto res = probeTCP(targets, 2000, [&started] { ++started; });
  EXPECT_EQ(started, 1);
  ASSERT_EQ(res.size(), targets.size());
  for (size_t i = 0; i < res.size(); ++i) {
    switch (i % 4) {
      case 0:
      case 3:
        EXPECT_TRUE(res[i].ok) << i << ": " << res[i].error;
        break;
      case 1:
        EXPECT_EQ(res[i].error, "connect closed: connection refused") << i;
        break;
      case 2:
        EXPECT_EQ(res[i].error, "no address") << i;
        break;
    }
  }
}

TEST(ProbeTCP, NoTargets) {
  int started = 0;
  EXPECT_TRUE(probeTCP({}, 2000, [&started] { ++started; }).empty());
  EXPECT_EQ(started, 1);
}

// A soft limit below what the targets need is raised towards the hard one
// as far as they need, and never lowered.
TEST(ProbeTCP, RaisesTheSoftLimitAsFarAsNeeded) {
  struct rlimit was;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max != RLIM_INFINITY && was.rlim_max < 4096) GTEST_SKIP() << "hard limit " << was.rlim_max;
  struct rlimit low = was;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(probeSocketBudget(3000), 3000u);
  struct rlimit now;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, 3064u);
  EXPECT_EQ(now.rlim_max, was.rlim_max);
  // Fewer targets keep the limit as it is.
  EXPECT_EQ(probeSocketBudget(10), 3000u);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, 3064u);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
}

// Far more targets than descriptors: every one still connects. Runs last in
// its own process: the lowered hard limit cannot be raised again.
TEST(ProbeTCP, MoreTargetsThanDescriptors) {
  Listener l;
  struct rlimit rl {
    200, 200
  };
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(probeSocketBudget(2000), 136u);
  std::vector<ProbeTarget> targets;
  for (int i = 0; i < 2000; ++i) targets.push_back({"127.0.0.1", l.port(), "t"});
  auto res = probeTCP(targets, 2000);
  size_t ok = 0;
  for (const auto& r : res) ok += r.ok;
  EXPECT_EQ(ok, targets.size()) << res.back().error;
}

}  // namespace
}  // namespace tovrask
