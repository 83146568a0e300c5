// The whole check on the recording system: the budgets its programs run
// under, the order of the findings, the two forms and the exit status.
#include <gtest/gtest.h>

#include <bit>

#include "check/check.h"
#include "check/sockets.h"
#include "platform/system_recording.h"

namespace tovrask {
namespace {

// Goes through RunCheck, so unlike the tests of checkLive the settings, socket tables and owners
// are all read from the recording system.
TEST(RunCheck, BudgetsOrderFormsAndStatus) {
  RecordingSystem sys;
  sys.programs = {"xray", "nft", "ip", "ubus"};
  sys.answer({"ubus", "call", "service", "list"},
             RunResult{R"({"xray": {"instances": {"instance1": {"running": true}}}})", ""});
  // Built to give one finding of each level from the settings. Rule "kids" has no condition and so
  // takes all traffic, which makes rule "x" after it unreachable; its unknown target is an error
  // of its own.
  sys.answer({"uci", "-q", "export", "xray"},
             RunResult{"package xray\n\nconfig xray 'config'\n\tlist conffiles '/etc/xray/run.json'\n\n"
                       "config group\n\toption name 'hk'\n\n"
                       "config rule\n\toption name 'kids'\n\toption target 'nod:n1'\n\n"
                       "config rule\n\toption name 'x'\n\toption colour 'red'\n",
                       ""});
  sys.answer({"xray", "version"}, RunResult{"Xray 1.2.3\n", ""});
  sys.answer({"ip", "-4", "rule", "show"}, RunResult{"from all fwmark 0x2000 lookup 8192\n", ""});
  sys.files["/etc/xray/run.json"] = "{}";
  // Port 0035 is hexadecimal for 53, and inode 77 leads through the link below to pid 9. The other
  // tables do not exist here, and with a listener found that gives no finding.
  sys.files["/proc/net/udp"] =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   1: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 77 2\n";
  sys.links["/proc/9/fd/1"] = "socket:[77]";
  sys.files["/proc/9/comm"] = "dnsmasq\n";

  // The build time equals the clock, the edge at which the clock still passes.
  auto findings = RunCheck(sys, sys.unixTime);
  // The core's programs may take 8 s, every other one 2 s.
  ASSERT_EQ(sys.ran.size(), sys.limits.size());
  // Entry i of limits belongs to entry i of ran, so the sizes are asserted first to keep the index
  // in range.
  for (size_t i = 0; i < sys.ran.size(); ++i)
    EXPECT_EQ(sys.limits[i], sys.ran[i].starts_with("xray") ? 8 : 2) << sys.ran[i];
  // Without this the longer limit might have been seen on "xray version" alone.
  EXPECT_NE(std::find(sys.ran.begin(), sys.ran.end(), "xray -test -c /etc/xray/run.json"), sys.ran.end());

  // Errors first, then warnings, then info, each in the order found; the
  // wheres line up after the level.
  EXPECT_EQ(checkText(findings),
            "error    rule \"kids\": unknown target \"nod:n1\"\n"
            "warning  group \"hk\": no usable member (no node matches it); its rules go direct\n"
            "warning  rule \"x\": never matches: rule \"kids\" before it takes all its traffic\n"
            "info     rule \"x\": option \"colour\" is read by nothing; it stays in UCI\n"
            "info     core: Xray 1.2.3\n"
            "info     port 53: answered by dnsmasq (pid 9) (udp)\n"
            "1 error, 2 warnings, 3 info\n");
  // The start is enough to fix the layout, the order of the keys and the escaping of quotes inside
  // a value.
  std::string json = checkJSON(findings);
  EXPECT_TRUE(json.starts_with(
      "[\n  {\n    \"level\": \"error\",\n    \"code\": \"unknown-target\",\n"
      "    \"where\": \"rule \\\"kids\\\"\",\n    \"message\": \"unknown target \\\"nod:n1\\\"\"\n  },\n"))
      << json;
  EXPECT_EQ(checkStatus(findings), 1);

  // Warnings do not fail the check: the status is 1 when there is an error and 0 here.
  std::vector<Finding> quiet = {{Level::Warning, "w", "x", "y"}, {Level::Info, "i", "x", "y"}};
  EXPECT_EQ(checkStatus(quiet), 0);
  // An empty list gets a sentence of its own in place of the line of counts, while the JSON form
  // stays a valid array.
  EXPECT_EQ(checkText({}), "no findings\n");
  EXPECT_EQ(checkJSON({}), "[]");
}

// The kernel's tables as it prints them, on a router of either byte order.
TEST(Sockets, ProcNetTables) {
  // The kernel prints an address as 32-bit numbers in the byte order of the machine, so the
  // expected text differs: C0 A8 01 01 reads 0101A8C0 on a little-endian router.
  const bool little = std::endian::native == std::endian::little;
  const std::string v4 = little ? "0101A8C0" : "C0A80101";  // 192.168.1.1
  // Each group of four bytes is reversed by itself and the groups keep their places: 20010DB8
  // turns into B80D0120 at the front, and the final 00000001 into 01000000.
  const std::string v6 = little ? "B80D0120000000000000000001000000" : "20010DB8000000000000000000000001";
  const std::string text =
      "  sl  local_address                         remote_address                        st tx_queue "
      "rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: " +
      v6 +
      ":0035 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
      "       0 1234 1 0000000000000000 100 0 0 10 0\n"
      "   1: " +
      v4 +
      ":01BB 0200A8C0:D431 01 00000000:00000000 00:00000000 00000000     0        0 99 1\n"
      "   2: garbage\n";
  // The header and the garbage line are skipped without an error. Eight digits make an IPv4
  // address even in the tcp6 table, and connected sockets are kept, so callers must check the
  // state themselves.
  EXPECT_EQ(parseProcNet(text, "tcp6"), (std::vector<Socket>{{"tcp6", "2001:db8::1", 53, kTcpListen, 1234},
                                                             {"tcp6", "192.168.1.1", 443, 0x01, 99}}));
  // The walk of /proc ends at its bound.
  RecordingSystem sys;
  for (int fd = 0; fd < 10; ++fd)
    sys.links["/proc/5/fd/" + std::to_string(fd)] = "socket:[" + std::to_string(fd) + "]";
  sys.files["/proc/5/comm"] = "busy\n";
  // Descriptor 3 is the fourth link of the process: a bound of 4 just reaches it, and a bound of 3
  // stops one short and finds no owner.
  EXPECT_EQ(socketOwners(sys, {3}, 4).size(), 1u);
  EXPECT_EQ(socketOwners(sys, {3}, 3).size(), 0u);
}

}  // namespace
}  // namespace tovrask
