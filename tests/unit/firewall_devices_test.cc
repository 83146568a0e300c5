// Device lists, zones and source fragments.
#include <gtest/gtest.h>

#include "firewall/devices.h"

namespace tovrask {

// Stays in nftFrag's own namespace, outside the unnamed one, because gtest finds PrintTo by
// argument-dependent lookup. Otherwise a failed comparison would not print the fragment's fields.
void PrintTo(const nftFrag& f, std::ostream* os) {
  *os << "{iif:";
  for (const auto& d : f.iif) *os << " " << d;
  *os << ", match: " << f.match << ", fam: " << f.fam << "}";
}

namespace {

TEST(NftNormalizeCIDR, Table) {
  struct Case {
    std::string in, cidr;
    int fam;
  };
  std::vector<Case> cases = {
      {"192.168.1.5", "192.168.1.5/32", 4},
      {"10.0.0.1/8", "10.0.0.1/8", 4},  // host bits kept
      {"0.0.0.0/0", "0.0.0.0/0", 4},
      {"fd00::1", "fd00::1/128", 6},
      {"FD00::/64", "FD00::/64", 6},
      {"::1.2.3.4", "::1.2.3.4/128", 6},
      // IPv4-mapped sources are written as plain IPv4, the prefix less 96.
      {"::ffff:10.0.0.9", "10.0.0.9/32", 4},
      {"::ffff:10.0.0.0/120", "10.0.0.0/24", 4},
      {"::FFFF:a00:9", "10.0.0.9/32", 4},
      {"::ffff:10.0.0.0/96", "10.0.0.0/0", 4},
      {"::ffff:0:0/80", "::ffff:0:0/80", 6},  // reaches beyond the mapped range
      {"300.1.1.1", "", 0},
      {"10.0.0.01", "", 0},
      {"10.0.0", "", 0},
      {"10.0.0.1/33", "", 0},
      {"10.0.0.1/", "", 0},
      {"10.0.0.1/08", "", 0},
      {"10.0.0.1/+8", "", 0},
      {"fd00::/129", "", 0},
      {"fe80::1%eth0", "", 0},
      {"host.example", "", 0},
      {"aa-bb-cc-dd-ee-ff", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto [cidr, fam] = nftNormalizeCIDR(c.in);
    EXPECT_EQ(cidr, c.cidr) << c.in;
    EXPECT_EQ(fam, c.fam) << c.in;
  }
}

// An unlisted interface name comes back unchanged, so a test can see exactly which name was looked
// up. An unlisted zone has no devices.
nftDeviceResolver fakeDevices() {
  return {[](const std::string& n) {
            if (n.empty()) return std::string("br-lan");
            if (n == "wan") return std::string("eth1");
            return n;
          },
          [](const std::string& z) {
            return z == "guest" ? StringList{"br-guest", "wlan1"} : StringList{};
          }};
}

// An address or MAC entry keeps the inbound's devices and adds a match; a MAC has family 0, as it
// fits both. An iface: or zone: entry replaces the devices and leaves the match empty. An unusable
// entry must yield no fragment at all, since one with an empty match would cover every source on
// its devices.
TEST(NftSrcFrags, OneFragmentPerUsableEntry) {
  StringList devs = {"br-lan", "br-guest"};
  struct Case {
    std::string src;
    std::vector<nftFrag> want;
  };
  std::vector<Case> cases = {
      {"192.168.1.5", {{devs, "ip saddr 192.168.1.5/32", 4}}},
      {"  fd00::1 ", {{devs, "ip6 saddr fd00::1/128", 6}}},
      {"10.0.0.1/8", {{devs, "ip saddr 10.0.0.1/8", 4}}},
      {"::ffff:192.168.1.7", {{devs, "ip saddr 192.168.1.7/32", 4}}},
      {"aa:bb:cc:dd:ee:ff", {{devs, "ether saddr aa:bb:cc:dd:ee:ff", 0}}},
      {"AA:bb:CC:dd:EE:ff", {{devs, "ether saddr AA:bb:CC:dd:EE:ff", 0}}},
      {"iface:wan", {{{"eth1"}, "", 0}}},
      {"iface:", {{{"br-lan"}, "", 0}}},
      {"iface: wan", {{{" wan"}, "", 0}}},  // the name is used as written
      {"zone:guest", {{{"br-guest", "wlan1"}, "", 0}}},
      {"zone:none", {}},
      {"Iface:lan", {}},
      {"aa-bb-cc-dd-ee-ff", {}},
      {"router.lan", {}},
      {"300.1.1.1", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    Rule r;
    r.Src = {c.src};
    EXPECT_EQ(nftSrcFrags(r, devs, fakeDevices()), c.want) << "src " << c.src;
  }
  Rule r;
  r.Src = {"zone:guest", "bogus", "10.0.0.1"};
  std::vector<nftFrag> want = {{{"br-guest", "wlan1"}, "", 0}, {devs, "ip saddr 10.0.0.1/32", 4}};
  EXPECT_EQ(nftSrcFrags(r, devs, fakeDevices()), want) << "entries keep their order";
}

// Names are trimmed, blanks dropped and repeats removed, keeping the first position. One name left
// gives the plain form, several give a set, and none gives an empty string. Case counts: Eth0 and
// eth0 stay separate.
TEST(NftIifExpr, Table) {
  struct Case {
    StringList devs;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{" ", "\t"}, ""},
      {{" br-lan ", "br-lan", ""}, R"(iifname "br-lan")"},
      {{"br-lan", "eth0", "br-lan"}, R"(iifname { "br-lan", "eth0" })"},
      {{"Eth0", "eth0"}, R"(iifname { "Eth0", "eth0" })"},
      // A quote or control character cannot leave the quoted name.
      {{"x\" accept #"}, R"(iifname "x  accept #")"},
      {{"a\x01"
        "b"},
       R"(iifname "a b")"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& d : c.devs) label += "[" + d + "]";
    EXPECT_EQ(nftIifExpr(c.devs), c.want) << label;
  }
}

// l3_device is preferred; device is used when that is missing, empty or not a string. Anything
// else reads as no device.
TEST(NftDeviceFromStatus, Table) {
  struct Case {
    std::string reply, want;
  };
  std::vector<Case> cases = {
      {R"({"l3_device": "br-lan", "device": "eth0"})", "br-lan"},
      {R"({"l3_device": "", "device": "eth0.1"})", "eth0.1"},
      {R"({"l3_device": 5, "device": "eth0.1"})", "eth0.1"},
      {R"({"up": false})", ""},
      {R"({"device": ["eth0"]})", ""},
      {R"(["br-lan"])", ""},
      {"Command failed: Not found", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nftDeviceFromStatus(c.reply), c.want) << c.reply;
}

// Both guest zones are merged, networks before devices, without repeats. The option network
// 'ignored' is superseded by the list that follows it, whereas the option after a list, tun0, is
// added. The rule section named guest contributes nothing, and lan and lan6 collapse into one
// br-lan.
TEST(NftZoneDevices, FromFirewallExport) {
  const char* text =
      "package firewall\n\n"
      "config defaults\n\toption input 'ACCEPT'\n\n"
      "config zone\n\toption name 'lan'\n\tlist network 'lan'\n\tlist network 'lan6'\n\n"
      "config zone\n\toption name 'guest'\n\toption network 'ignored'\n"
      "\tlist network 'guest'\n\tlist device 'wlan1'\n\toption device 'tun0'\n\n"
      "config zone\n\toption name 'guest'\n\tlist device 'wlan1'\n\tlist device 'wlan2'\n\n"
      "config rule\n\toption name 'guest'\n\tlist device 'nope'\n";
  auto iface = [](const std::string& n) {
    return n == "lan" || n == "lan6" ? std::string("br-lan") : "br-" + n;
  };
  struct Case {
    std::string zone;
    StringList want;
  };
  std::vector<Case> cases = {
      {"lan", {"br-lan"}},
      {"guest", {"br-guest", "wlan1", "tun0", "wlan2"}},
      {"Guest", {}},
      {"wan", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(nftZoneDevicesIn(text, c.zone, iface), c.want) << c.zone;
  EXPECT_EQ(nftZoneDevicesIn("garbage", "lan", iface), StringList{});
}

TEST(NftInbounds, PrimaryAndDevices) {
  Model m;
  EXPECT_FALSE(nftPrimaryInbound(m).has_value());
  Inbound off, a, b, c;
  off.Name = "off";
  off.Enabled = false;
  off.Network = "wan";
  a.Name = "a";
  a.Network = "lan";
  b.Name = "b";
  b.Network = "";
  c.Name = "c";
  c.Network = "wan";
  m.Inbounds = {off, a, b, c};
  ASSERT_TRUE(nftPrimaryInbound(m).has_value());
  EXPECT_EQ(nftPrimaryInbound(m)->Name, "a");
  nftDeviceResolver dev = fakeDevices();
  // lan resolves to itself here; the empty network to br-lan.
  EXPECT_EQ(nftEnabledInboundDevs(m, dev), (StringList{"lan", "br-lan", "eth1"}));
  // Index 3 is c. Its empty network now resolves to br-lan, a repeat of b's, and eth1 disappears,
  // which shows that the disabled inbound on wan adds no device.
  m.Inbounds[3].Network = "";
  EXPECT_EQ(nftEnabledInboundDevs(m, dev), (StringList{"lan", "br-lan"}));
}

}  // namespace
}  // namespace tovrask
