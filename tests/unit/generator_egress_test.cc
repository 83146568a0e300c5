#include <gtest/gtest.h>

#include "generator/builder.h"
#include "generator/egress.h"

namespace tovrask {
namespace {

Egress egress(std::string name, std::string type, std::string iface = "") {
  Egress e;
  e.Name = std::move(name);
  e.Type = std::move(type);
  e.Interface = std::move(iface);
  return e;
}

TEST(BuildEgresses, OutboundsForInterfaceAndTunnelOnly) {
  Model m;
  m.Globals.FwmarkBase = 0;  // falls back to 0x2000
  m.Egresses = {egress("d", "direct", "eth9"), egress("wan2", "Interface", "eth1"),
                egress("wg", "TUNNEL"),        egress("p", "proxy"),
                egress("b", "block"),          egress("wan2", "interface", "eth2")};
  builder b(m);
  b.buildEgresses();
  Json want = Json::parse(R"([
    {"tag": "egress-wan2", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"},
     "streamSettings": {"sockopt": {"mark": 8449, "interface": "eth1"}}},
    {"tag": "egress-wg", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"},
     "streamSettings": {"sockopt": {"mark": 8450}}}
  ])");
  EXPECT_EQ(b.outbounds, want) << b.outbounds.dump();
  std::map<std::string, std::string> tags = {{"wan2", "egress-wan2"}, {"wg", "egress-wg"}};
  EXPECT_EQ(b.egressTag, tags);
  EXPECT_EQ((std::set<std::string>(b.emittedTag.begin(), b.emittedTag.end())),
            (std::set<std::string>{"egress-wan2", "egress-wg"}));
}

TEST(BuildEgresses, AlreadyEmittedTagIsOnlyRecorded) {
  Model m;
  m.Egresses = {egress("x", "interface", "eth1")};
  builder b(m);
  // A tag taken before the egresses are built; no step takes one of this
  // form today, so it is registered here.
  b.emittedTag.insert("egress-x");
  b.buildEgresses();
  EXPECT_TRUE(b.outbounds.empty());
  EXPECT_EQ(b.egressTag.at("x"), "egress-x");
}

// The mark is base + 0x100 + index, computed in 64 bits; a zero base reads as 0x2000.
TEST(EgressMark, BaseAndIndex) {
  struct Case {
    uint32_t base;
    int64_t i;
    int64_t want;
  } cases[] = {
      {0, 0, 0x2100},        {0, 2, 8450},          {8192, 1, 8449},
      {0x10000, 1, 0x10101}, {0x10000, 2, 0x10102}, {0xFFFFFFFF, 1, 0xFFFFFFFFll + 257},  // no 32-bit wrap
  };
  for (const auto& c : cases) {
    Globals g;
    g.FwmarkBase = c.base;
    EXPECT_EQ(egEgressMark(g, c.i), c.want) << "base " << c.base << " i " << c.i;
  }
}

// Entries are trimmed, but text after a prefix is kept as is, hence " eth0". Prefixes are
// case-sensitive, a MAC is six colon-separated hex pairs, and what fits no kind lands in CIDRs.
TEST(ClassifySrc, SortsEntriesByKind) {
  genSrcClasses c =
      genClassifySrc({"192.168.1.0/24", "  0a:1B:2c:3D:4e:5F\t", "iface:br-lan", "zone:guest", "", "   ",
                      "printer", "aa-bb-cc-dd-ee-ff", "iface: eth0", "IFACE:x", "aa:bb:cc:dd:ee", "fe80::1"});
  EXPECT_EQ(c.CIDRs, (StringList{"192.168.1.0/24", "printer", "aa-bb-cc-dd-ee-ff", "IFACE:x",
                                 "aa:bb:cc:dd:ee", "fe80::1"}));
  EXPECT_EQ(c.MACs, (StringList{"0a:1B:2c:3D:4e:5F"}));
  EXPECT_EQ(c.Ifaces, (StringList{"br-lan", " eth0"}));
  EXPECT_EQ(c.Zones, (StringList{"guest"}));
}

TEST(FindEgress, FirstExactName) {
  Model m;
  m.Egresses = {egress("a", "block"), egress("a", "proxy"), egress("A", "direct")};
  ASSERT_NE(findEgress(m, "a"), nullptr);
  EXPECT_EQ(findEgress(m, "a")->Type, "block");
  EXPECT_EQ(findEgress(m, "A")->Type, "direct");
  EXPECT_EQ(findEgress(m, "b"), nullptr);
}

}  // namespace
}  // namespace tovrask
