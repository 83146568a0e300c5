// The ruleset renderer against fixed device lookups.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "firewall/nft.h"
#include "platform/files.h"
#include "support/model_fixtures.h"

namespace tovrask {
namespace {

using fixtures::sourceRule;

// Networks resolve through a fixed table; unknown names stay as they are.
nftDeviceResolver fakeDevices(std::map<std::string, std::string> nets = {{"lan", "br-lan"}},
                              std::map<std::string, StringList> zones = {}) {
  // Both lambdas capture their table by value, so the resolver stays usable after the parameters
  // of this function are gone. An empty name yields br-lan before the table is searched, while a
  // name of one space is not empty and comes back unchanged.
  return {[nets](const std::string& n) {
            if (n.empty()) return std::string("br-lan");
            auto it = nets.find(n);
            return it == nets.end() ? n : it->second;
          },
          [zones](const std::string& z) {
            // An unknown zone gives an empty list, not its own name as an unknown network does. A
            // source such as zone:none therefore resolves to no device and leads to no line.
            auto it = zones.find(z);
            return it == zones.end() ? StringList{} : it->second;
          }};
}

// Enabled keeps the default of Inbound, which the tests rely on being true; a disabled inbound is
// made by clearing it afterwards.
Inbound inbound(std::string name, std::string network, bool tcp = true, bool udp = true,
                int64_t port = 12345) {
  Inbound in;
  in.Name = std::move(name);
  in.Network = std::move(network);
  in.TCP = tcp;
  in.UDP = udp;
  in.TproxyPort = port;
  return in;
}

// The script of the worked example, shared with the end-to-end test that loads it.
std::string workedExample() {
  // The build has to define TOVRASK_SOURCE_DIR as a string, because the fixture is looked up under
  // that directory.
  auto text = readFile(std::string(TOVRASK_SOURCE_DIR) + "/tests/fixtures/worked-example.nft");
  EXPECT_TRUE(text.has_value());
  // EXPECT_TRUE records the failure and goes on, since a gtest ASSERT cannot be used in a function
  // that returns a value. This fallback keeps an absent optional from being dereferenced.
  return text ? *text : "";
}

TEST(RenderNft, WorkedExample) {
  Model m;
  m.Globals.IPv6 = true;
  m.Globals.FwmarkBase = 8192;
  m.Inbounds = {inbound("lan", "lan")};
  // Listed out of order: the renderer sorts rules by Order.
  m.Rules = {sourceRule("", 20, {"fd00::/64"}),
             sourceRule("kids", 10, {"AA:BB:CC:DD:EE:FF", "192.168.1.50"})};
  EXPECT_EQ(nftRender(m, fakeDevices()), workedExample());
  EXPECT_EQ(m.Rules[0].Order, 20) << "the Model itself is not reordered";
}

// The counter declarations and interception lines of a script, in order,
// with the fixed prefix of each interception line cut short.
std::vector<std::string> shape(const std::string& script) {
  std::vector<std::string> out;
  std::istringstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 is a starts-with test. Declarations have one leading tab
    // and chain lines two, so the "counter name" piece inside an interception line does not match
    // here.
    if (line.rfind("\tcounter ", 0) == 0 || line.rfind("\tset ", 0) == 0) {
      out.push_back(line.substr(1));
    } else if (line.find("tproxy") != std::string::npos) {
      // Both tabs go, so an expected line starts at iifname, or at meta when there is no device
      // piece. The fixed accept lines hold no tproxy and are dropped.
      out.push_back(line.substr(2));
    }
  }
  return out;
}

struct ShapeCase {
  const char* name;
  Model model;
  std::vector<std::string> want;
};

// FwmarkBase is not set here, so the 0x2000 in the expected lines comes from the default of the
// Model; changing that default breaks these cases.
Model withIPv6(bool on, std::vector<Inbound> ins, std::vector<Rule> rules) {
  Model m;
  m.Globals.IPv6 = on;
  m.Inbounds = std::move(ins);
  m.Rules = std::move(rules);
  return m;
}

// Both constants are written as shape() returns them, without the leading tab. The second set is
// expected only with IPv6 on, directly after the first.
const char* kSet4 = "set clients { type ipv4_addr; flags dynamic; counter; }";
const char* kSet6 = "set clients6 { type ipv6_addr; flags dynamic; counter; }";

TEST(RenderNft, Shapes) {
  Inbound off = inbound("off", "lan");
  off.Enabled = false;
  std::vector<ShapeCase> cases = {
      {"no enabled inbound: no counters, no lines, rules ignored",
       withIPv6(true, {off}, {sourceRule("r", 1, {"10.1.1.1"})}),
       {kSet4, kSet6}},
      {"IPv6 off: no clients6 set, IPv6-only rule declared but unused",
       withIPv6(false, {inbound("lan", "lan", true, false)}, {sourceRule("v6", 1, {"fd00::/64"})}),
       {kSet4, "counter c_rule_v6 { }", "counter c_in_lan { }",
        R"(iifname "br-lan" meta l4proto tcp tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_in_lan" accept)"}},
      {"unusable, disabled and source-less rules get neither counter nor line",
       withIPv6(false, {inbound("lan", "lan", false, false)},
                {sourceRule("bad", 1, {"300.1.1.1", "host.example", "Iface:lan", " "}),
                 sourceRule("dis", 2, {"10.0.0.1"}, false), sourceRule("none", 3, {})}),
       {kSet4, "counter c_in_lan { }"}},
      {"first inbound without TCP/UDP: rule counters declared, no lines",
       withIPv6(false, {inbound("a", "lan", false, false), inbound("b", "wan")},
                {sourceRule("r", 1, {"10.0.0.1"})}),
       {kSet4, "counter c_rule_r { }", "counter c_in_a { }", "counter c_in_b { }",
        R"(iifname "eth1" meta l4proto tcp tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_in_b" accept)",
        R"(iifname "eth1" meta l4proto udp tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_in_b" accept)"}},
      {"coinciding counter names declared once, at the first",
       withIPv6(false, {inbound("lan", "lan", true, false)},
                {sourceRule("a-b", 1, {"10.0.0.1"}), sourceRule("x", 2, {"10.0.0.3"}),
                 sourceRule("a.b", 3, {"10.0.0.2"})}),
       {kSet4, "counter c_rule_a_b { }", "counter c_rule_x { }", "counter c_in_lan { }",
        R"(iifname "br-lan" meta l4proto tcp ip saddr 10.0.0.1/32 tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_a_b" accept)",
        R"(iifname "br-lan" meta l4proto tcp ip saddr 10.0.0.3/32 tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_x" accept)",
        R"(iifname "br-lan" meta l4proto tcp ip saddr 10.0.0.2/32 tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_a_b" accept)",
        R"(iifname "br-lan" meta l4proto tcp tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_in_lan" accept)"}},
      {"a device's traffic goes to its class's listener, with the first enabled inbound's protocols",
       withIPv6(false,
                {off, inbound("a", "lan", false, true, 7000), inbound("b", "guest", true, false, 8000)},
                {sourceRule("r", 5, {"AA:bb:cc:dd:ee:ff", "iface:wan", "zone:guest", "zone:none"})}),
       {kSet4, "counter c_rule_r { }", "counter c_in_a { }", "counter c_in_b { }",
        // The MAC address on a device outside the rule's interfaces and zones...
        R"(iifname "br-lan" meta l4proto udp ether saddr aa:bb:cc:dd:ee:ff tproxy ip to :61000 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_r" accept)",
        // ...and every device of them.
        R"(iifname { "br-guest", "eth1", "wlan1" } meta l4proto udp tproxy ip to :61000 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_r" accept)",
        R"(iifname "br-lan" meta l4proto udp tproxy ip to :7000 meta mark set 0x2000 update @clients { ip saddr } counter name "c_in_a" accept)",
        R"(iifname "br-guest" meta l4proto tcp tproxy ip to :8000 meta mark set 0x2000 update @clients { ip saddr } counter name "c_in_b" accept)"}},
      {"blank network: no iifname piece; rules skipped without inbound devices",
       withIPv6(false, {inbound("", " ", true, false)}, {sourceRule("r", 1, {"10.0.0.1"})}),
       {kSet4, "counter c_in_lan { }",
        R"(meta l4proto tcp tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_in_lan" accept)"}},
      {"a mixed rule with IPv6 on: fragment order, tcp before udp, both families for MAC",
       withIPv6(true, {inbound("lan", "lan")}, {sourceRule("m", 1, {"fd00::1", "::ffff:10.0.0.9"})}),
       {kSet4, kSet6, "counter c_rule_m { }", "counter c_in_lan { }",
        R"(iifname "br-lan" meta l4proto tcp ip6 saddr fd00::1/128 tproxy ip6 to :12345 meta mark set 0x2000 update @clients6 { ip6 saddr } counter name "c_rule_m" accept)",
        R"(iifname "br-lan" meta l4proto udp ip6 saddr fd00::1/128 tproxy ip6 to :12345 meta mark set 0x2000 update @clients6 { ip6 saddr } counter name "c_rule_m" accept)",
        R"(iifname "br-lan" meta l4proto tcp ip saddr 10.0.0.9/32 tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_m" accept)",
        R"(iifname "br-lan" meta l4proto udp ip saddr 10.0.0.9/32 tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_m" accept)",
        R"(iifname "br-lan" meta l4proto tcp tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_in_lan" accept)",
        R"(iifname "br-lan" meta l4proto tcp tproxy ip6 to :12345 meta mark set 0x2000 update @clients6 { ip6 saddr } counter name "c_in_lan" accept)",
        R"(iifname "br-lan" meta l4proto udp tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_in_lan" accept)",
        R"(iifname "br-lan" meta l4proto udp tproxy ip6 to :12345 meta mark set 0x2000 update @clients6 { ip6 saddr } counter name "c_in_lan" accept)"}},
  };
  auto dev = fakeDevices({{"lan", "br-lan"}, {"guest", "br-guest"}, {"wan", "eth1"}},
                         {{"guest", {"br-guest", "wlan1"}}});
  for (const auto& c : cases) {
    EXPECT_EQ(shape(nftRender(c.model, dev)), c.want) << c.name;
  }
}

TEST(RenderNft, FixedLinesAndMark) {
  Model m;
  m.Globals.FwmarkBase = 0x1f0;
  m.Globals.IPv6 = false;
  m.Inbounds = {inbound("lan", "lan", true, false)};
  std::string s = nftRender(m, fakeDevices());
  EXPECT_EQ(s,
            "#!/usr/sbin/nft -f\n"
            "table inet kelmor\n"
            "delete table inet kelmor\n"
            "table inet kelmor {\n"
            "\tset clients { type ipv4_addr; flags dynamic; counter; }\n"
            "\tcounter c_in_lan { }\n"
            "\tchain prerouting {\n"
            "\t\ttype filter hook prerouting priority mangle; policy accept;\n"
            "\t\tmeta mark 0xff accept\n"
            "\t\tct direction reply accept\n"
            "\t\tct status dnat accept\n"
            "\t\tfib daddr type local accept\n"
            "\t\tip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 127.0.0.0/8, "
            "169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } accept\n"
            "\t\tip6 daddr { ::1, fc00::/7, fe80::/10, ff00::/8 } accept\n"
            "\t\tiifname \"br-lan\" meta l4proto tcp tproxy ip to :12345 meta mark set 0x1f0 "
            "update @clients { ip saddr } counter name \"c_in_lan\" accept\n"
            "\t\tiifname \"br-lan\" meta nfproto ipv4 meta l4proto tcp reject with tcp reset\n"
            "\t}\n"
            "}\n");
}

// The lines of the prerouting chain after the fixed ones, and the forward
// chain, as the script has them.
std::vector<std::string> bodyLines(const std::string& script) {
  std::vector<std::string> out;
  std::istringstream in(script);
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    if (line.find("ip6 daddr { ::1,") != std::string::npos) {
      body = true;
    } else if (body && line != "}") {
      out.push_back(line.substr(line.find_first_not_of('\t')));
    }
  }
  return out;
}

// While no core listens: every diversion has a twin with the same matches
// that refuses (closed) or marks the new connection direct (open), for the
// families that are diverted; IPv6 is diverted, left alone or refused.
TEST(RenderNft, CoreDownAndIPv6Policy) {
  const std::string macs = R"(iifname { "br-lan", "br-guest" } )";  // a MAC on every inbound device
  const std::string mac = macs + R"(meta l4proto tcp ether saddr aa:bb:cc:dd:ee:ff )";
  const std::string guest = R"(iifname "br-guest" meta l4proto udp )";
  // The MAC rule's traffic goes to the listener of its class.
  const std::string tcp4 =
      mac +
      R"(tproxy ip to :61000 meta mark set 0x2000 update @clients { ip saddr } counter name "c_rule_tv" accept)";
  const std::string tcp6 =
      mac +
      R"(tproxy ip6 to :61000 meta mark set 0x2000 update @clients6 { ip6 saddr } counter name "c_rule_tv" accept)";
  const std::string in4 =
      guest +
      R"(tproxy ip to :12346 meta mark set 0x2000 update @clients { ip saddr } counter name "c_in_guest" accept)";
  const std::string in6 =
      guest +
      R"(tproxy ip6 to :12346 meta mark set 0x2000 update @clients6 { ip6 saddr } counter name "c_in_guest" accept)";
  const std::string lan4 =
      R"(iifname "br-lan" meta l4proto tcp tproxy ip to :12345 meta mark set 0x2000 update @clients { ip saddr } counter name "c_in_lan" accept)";
  const std::string lan6 =
      R"(iifname "br-lan" meta l4proto tcp tproxy ip6 to :12345 meta mark set 0x2000 update @clients6 { ip6 saddr } counter name "c_in_lan" accept)";
  const std::string direct = "ct state new ct mark set 0x20ff accept";
  const std::vector<std::string> forward = {
      "chain forward {",
      "type filter hook forward priority filter; policy accept;",
      "ct state established,related accept",
      R"(iifname { "br-lan", "br-guest" } ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept)",
      R"(iifname { "br-lan", "br-guest" } meta nfproto ipv6 meta l4proto tcp reject with tcp reset)",
      R"(iifname { "br-lan", "br-guest" } meta nfproto ipv6 reject with icmpx admin-prohibited)",
  };
  struct {
    const char* killSwitch;
    const char* coreDown;
    bool ipv6;
    const char* policy;
    bool topLine;  // "ct mark 0x20ff accept" opens the chain
    std::vector<std::string> want;
  } cases[] = {
      {"closed",
       "",
       true,
       "",
       false,
       {tcp4, tcp6, mac + "reject with tcp reset", lan4, lan6,
        R"(iifname "br-lan" meta l4proto tcp reject with tcp reset)", in4, in6,
        guest + "reject with icmpx admin-prohibited", "}"}},
      {"open",
       "",
       false,
       "",
       true,
       {tcp4, macs + "meta nfproto ipv4 meta l4proto tcp ether saddr aa:bb:cc:dd:ee:ff " + direct, lan4,
        R"(iifname "br-lan" meta nfproto ipv4 meta l4proto tcp )" + direct, in4,
        R"(iifname "br-guest" meta nfproto ipv4 meta l4proto udp )" + direct, "}"}},
      {"closed",
       "open",
       false,
       "proxy",
       true,
       {tcp4, tcp6, mac + direct, lan4, lan6, R"(iifname "br-lan" meta l4proto tcp )" + direct, in4, in6,
        guest + direct, "}"}},
      {"open",
       " Closed",
       true,
       "direct",
       false,
       {tcp4, macs + "meta nfproto ipv4 meta l4proto tcp ether saddr aa:bb:cc:dd:ee:ff reject with tcp reset",
        lan4, R"(iifname "br-lan" meta nfproto ipv4 meta l4proto tcp reject with tcp reset)", in4,
        R"(iifname "br-guest" meta nfproto ipv4 meta l4proto udp reject with icmpx admin-prohibited)", "}"}},
  };
  for (auto c : cases) {
    for (bool reject : {false, true}) {
      Model m;
      m.Globals.KillSwitch = c.killSwitch;
      m.Globals.CoreDown = c.coreDown;
      m.Globals.IPv6 = c.ipv6;
      m.Globals.IPv6Policy = c.policy;
      if (reject) {
        // Refused IPv6 is diverted no more: the lines of the "direct" row.
        if (std::string(c.policy) != "direct") continue;
        m.Globals.IPv6Policy = "reject";
        c.want.insert(c.want.end(), forward.begin(), forward.end());
        c.want.push_back("}");
      }
      m.Inbounds = {inbound("lan", "lan", true, false), inbound("guest", "guest", false, true, 12346)};
      m.Rules = {sourceRule("tv", 1, {"aa:bb:cc:dd:ee:ff"})};
      std::string script = nftRender(m, fakeDevices({{"lan", "br-lan"}, {"guest", "br-guest"}}));
      std::string where = std::string(c.killSwitch) + "/" + c.coreDown + "/" + m.Globals.IPv6Policy.text();
      EXPECT_EQ(bodyLines(script), c.want) << where;
      EXPECT_EQ(script.find("\t\tct mark 0x20ff accept\n\t\tmeta mark 0xff accept\n") != std::string::npos,
                c.topLine)
          << where;
    }
  }
}

TEST(RenderNft, DirectMarkIsNeitherZeroNorTheBase) {
  EXPECT_EQ(nftDirectCtMark(0x2000), 0x20ffu);
  EXPECT_EQ(nftDirectCtMark(0xffffff80), 0xffffff80u - 255);
}

}  // namespace
}  // namespace tovrask
