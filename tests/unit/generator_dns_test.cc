/*
 * Checks how resolvers and DNS rules of a Model become the servers, query strategy and fake
 * address pool of the DNS section. Each resolver with a usable address gives one server, which
 * collects the domains and the first client address of the rules naming it. Blocked domains go to
 * a localhost server placed first, and default servers are used only when no other server results.
 * The two helper functions for addresses are also tested alone, and most expected sections are
 * parsed from JSON text, so key order does not matter.
 */
#include <gtest/gtest.h>

#include "generator/dns.h"

namespace tovrask {
namespace {

Resolver resolver(std::string name, std::string type, std::string addr) {
  Resolver r;
  r.Name = std::move(name);
  r.Type = std::move(type);
  r.Address = std::move(addr);
  return r;
}

DNSRule dnsRule(std::string res, StringList domains, StringList src = {}) {
  DNSRule r;
  r.Resolver = std::move(res);
  r.MatchDomain = std::move(domains);
  r.MatchSrc = std::move(src);
  return r;
}

// Fake mode is recognised in any letter case, adds "fakedns" after the defaults and gives UseIP
// even with IPv6 off.
TEST(DnsRender, DefaultsWithoutResolvers) {
  struct Case {
    std::string mode;
    bool ipv6;
    const char* want;
  } cases[] = {
      {"nftset", false, R"({"servers": ["1.1.1.1", "8.8.8.8", "localhost"], "queryStrategy": "UseIPv4"})"},
      {"nftset", true, R"({"servers": ["1.1.1.1", "8.8.8.8", "localhost"], "queryStrategy": "UseIP"})"},
      {"FakeIP", false,
       R"({"servers": ["1.1.1.1", "8.8.8.8", "localhost", "fakedns"], "queryStrategy": "UseIP",
           "fakedns": [{"ipPool": "198.18.0.0/15", "poolSize": 65535}]})"},
  };
  for (const auto& c : cases) {
    Model m;
    m.Globals.DNSMode = c.mode;
    m.Globals.IPv6 = c.ipv6;
    // A resolver without an address contributes no server.
    m.Resolvers = {resolver("u", "udp", "  ")};
    EXPECT_EQ(dnsRender(m), Json::parse(c.want)) << c.mode << " ipv6=" << c.ipv6;
  }
}

TEST(DnsResolverAddress, ByType) {
  struct Case {
    std::string type, addr, want;
  } cases[] = {
      {"doh", "dns.example/dns-query", "https://dns.example/dns-query"},
      {"DoH", " https://x/q ", "https://x/q"},
      {"doh", "h3://x", "h3://x"},
      {"DoT", "dns.example", "tls://dns.example"},
      {"dot", "", ""},
      {"local", "1.2.3.4", "localhost"},
      {"FakeIP", "198.18.0.0/16", "fakedns"},
      {"udp", " 9.9.9.9 ", "9.9.9.9"},
      {"", "tcp://1.1.1.1", "tcp://1.1.1.1"},
      {"plain", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dnsResolverAddress(resolver("r", c.type, c.addr)), c.want) << c.type << " " << c.addr;
}

TEST(DnsRender, RulesFillServers) {
  Model m;
  m.Globals.IPv6 = false;
  m.Resolvers = {resolver("R", "doh", "dns.example/q"), resolver("empty", "udp", ""),
                 resolver("S", "plain", "9.9.9.9"), resolver("R", "dot", "dot.example")};
  m.DNSRules = {
      dnsRule("R", {"a.com", " ", " b.com "}, {"aa:bb:cc:dd:ee:ff", "192.168.1.10"}),
      dnsRule("", {"ignored.com"}, {"10.9.9.9"}),
      dnsRule("Block", {"ads.com"}),
      dnsRule("nosuch", {"lost.com"}),
      dnsRule("R", {"c.com"}, {"10.0.0.0/8"}),
      dnsRule("BLOCK", {" tracker.net"}),
      dnsRule("r", {"case.com"}),  // names compare exactly
      dnsRule("S", {}, {"iface:br-lan", "10.1.0.0/16"}),
  };
  Json want = Json::parse(R"({
    "servers": [
      {"address": "localhost", "domains": ["ads.com", "tracker.net"]},
      {"address": "https://dns.example/q", "domains": ["a.com", "b.com", "c.com"], "clientIP": "192.168.1.10"},
      {"address": "9.9.9.9", "clientIP": "10.1.0.0"},
      {"address": "tls://dot.example", "domains": ["a.com", "b.com", "c.com"], "clientIP": "192.168.1.10"}
    ],
    "queryStrategy": "UseIPv4"})");
  Json got = dnsRender(m);
  EXPECT_EQ(got, want) << got.dump();
}

// The block rule alone is enough to create the server, which also keeps the defaults out.
TEST(DnsRender, BlankBlockedDomainsStillGiveLocalServer) {
  Model m;
  m.DNSRules = {dnsRule("block", {" ", ""})};
  Json got = dnsRender(m);
  EXPECT_EQ(got["servers"], Json::parse(R"([{"address": "localhost", "domains": []}])")) << got.dump();
}

TEST(DnsRender, FakeResolverSetsPool) {
  Model m;
  m.Globals.DNSMode = "fakeip";
  m.Resolvers = {resolver("f0", "fakeip", "no-slash"), resolver("f", "FAKEIP", " 198.18.0.0/16 "),
                 resolver("f2", "fakeip", "10.0.0.0/8")};
  Json want = Json::parse(R"({
    "servers": [{"address": "fakedns"}, {"address": "fakedns"}, {"address": "fakedns"}, "fakedns"],
    "queryStrategy": "UseIP",
    "fakedns": [{"ipPool": "198.18.0.0/16", "poolSize": 65535}]})");
  EXPECT_EQ(dnsRender(m), want) << dnsRender(m).dump();
}

TEST(DnsFirstClientIP, FirstAddressWithoutPrefix) {
  struct Case {
    StringList src;
    std::string want;
  } cases[] = {
      {{"10.0.0.0/24", "192.168.1.1"}, "10.0.0.0"},
      {{"aa:bb:cc:dd:ee:ff", "zone:lan", "iface:x", " fd00::/64 "}, "fd00::"},
      {{"aa:bb:cc:dd:ee:ff", "zone:lan"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dnsFirstClientIP(c.src), c.want) << c.want;
}

}  // namespace
}  // namespace tovrask
