// The core's service state from procd's reply, and the listeners of the
// router from the kernel's socket tables.
#include <gtest/gtest.h>

#include "live/core.h"
#include "platform/system_recording.h"

namespace tovrask {
namespace {

// procd's instance as `ubus call service list` prints it (service/instance.c:
// "running", "pid" while it runs, "exit_code" while it does not, "respawn"
// while procd will start it again).
std::string service(const std::string& instances) {
  // The argument is the inside of the instances object, so two fixtures joined by a comma make one
  // service with two instances.
  return R"({"xray": {"instances": {)" + instances + "}}}";
}
// The respawn object is present while the instance runs too, so "running" has to be decided before
// respawn is looked at.
const std::string kRunning =
    R"("instance1": {"running": true, "pid": 812, "command": ["/usr/bin/xray", "run"], "term_timeout": 5,
       "respawn": {"threshold": 3600, "timeout": 5, "retry": 5}})";
// Differs from kHalted only in the respawn object, which alone turns "failed" into "respawning";
// the exit code is the same.
const std::string kWaiting =
    R"("instance1": {"running": false, "command": ["/usr/bin/xray", "run"], "term_timeout": 5, "exit_code": 2,
       "respawn": {"threshold": 3600, "timeout": 5, "retry": 5}})";
const std::string kHalted =
    R"("instance1": {"running": false, "command": ["/usr/bin/xray", "run"], "term_timeout": 5, "exit_code": 2})";

// One running instance outweighs halted ones, and a respawning one outweighs halted ones. An empty
// reply or an absent service counts as stopped, while text that is not JSON, or JSON of another
// shape, is unknown.
TEST(CoreState, FromProcdsReply) {
  struct {
    std::string reply;
    const char* want;
  } cases[] = {
      {service(kRunning), "running"},
      {service(kWaiting), "respawning"},
      {service(kHalted), "failed"},
      {service(kHalted + "," + R"("instance2": {"running": true})"), "running"},
      {service(kHalted + "," + R"("i2": {"running": false, "respawn": {}})"), "respawning"},
      {R"({"xray": {}})", "stopped"},
      {R"({"xray": {"instances": {}}})", "stopped"},
      {"{}", "stopped"},
      {"", "stopped"},
      {R"({"dnsmasq": {"instances": {"i": {"running": true}}}})", "stopped"},
      {"Command failed: Not found", "unknown"},
      {R"({"xray": []})", "unknown"},
      {R"({"xray": {"instances": {"i": 1}}})", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(liveParseServiceList(c.reply, "xray"), c.want) << c.reply;

  RecordingSystem sys;
  sys.answer({"ubus", "call", "service", "list"}, RunResult{service(kWaiting), ""});
  EXPECT_EQ(liveCoreState(sys), "respawning");
  // The recorded command carries the name filter as one more argument than the answer was
  // registered with, so the answer matches on the leading arguments.
  EXPECT_EQ(sys.ran, (std::vector<std::string>{R"(ubus call service list {"name":"xray"})"}));
  // A failed call must read as "unknown", not "stopped": nothing was learned about the service.
  sys.answer({"ubus", "call", "service", "list"}, failedRun(4));
  EXPECT_EQ(liveCoreState(sys), "unknown");
}

// Ports in these tables are hexadecimal: 3039 is 12345, 303A is 12346 and 2A5D is 10845.
TEST(Listeners, FromTheKernelsTables) {
  // State 0A is a listening socket and 01 an established one, so A8A4 (43172) must not appear. The
  // last row has no newline and must still be read.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:3039 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1092 1\n"
      "   1: 020200C0:A8A4 507100CB:0050 01 00000000:00000000 03:00000078 00000000     0        0 0 3\n"
      "   2: 0100007F:2A5D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1093 1";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue\n"
      "   0: 00000000000000000000000000000000:303A 00000000000000000000000000000000:0000 0A "
      "00000000:00000000\n";
  // An unconnected UDP socket has state 07. The second row is connected to port 0035 (53), so its
  // local port 3040 (12352) is left out.
  const std::string udp =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode "
      "ref\n"
      "  512: 00000000:3039 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 2001 2\n"
      "  513: 020200C0:3040 08080808:0035 01 00000000:00000000 00:00000000 00000000     0        0 2002 2\n";
  RecordingSystem sys;
  sys.files["/proc/net/tcp"] = tcp;
  sys.files["/proc/net/tcp6"] = tcp6;
  sys.files["/proc/net/udp"] = udp;  // no udp6: a kernel without IPv6
  liveListeners l = liveReadListeners(sys);
  // Listening TCP and unconnected UDP, any address; not a connection's port.
  EXPECT_EQ(l.tcp, (std::set<int>{12345, 12346, 10845}));
  EXPECT_EQ(l.udp, (std::set<int>{12345}));
}

}  // namespace
}  // namespace tovrask
