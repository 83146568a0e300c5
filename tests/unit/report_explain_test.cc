// explain's matchers and the walk over the rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <re2/re2.h>

#include <map>

#include "generator/generator.h"
#include "model/device_classes.h"
#include "platform/system_recording.h"
#include "report/report.h"
#include "support/model_fixtures.h"

namespace tovrask {
namespace {

TEST(DomainMatch, Table) {
  struct Case {
    const char* pattern;
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"full:a.b.c", "a.b.c", true},
      {"full:b.c", "a.b.c", false},
      {"domain:b.c", "a.b.c", true},
      {"domain:b.c", "b.c", true},
      {"domain:x.a.b.c", "a.b.c", false},
      {"domain:b.c", "ab.c", false},
      {"b.c", "a.b.c", true},
      {"a.b", "a.b.c", true},
      {"b", "a.b.c", true},
      {"x", "a.b.c", false},
      {"geosite:cn", "cn", false},
      {"geoip:cn", "cn", false},
      {"  full:a.b.c ", "a.b.c", true},
      {"full:A.b.c", "a.b.c", false},
      // The core's regular expressions (RE2's dialect, anywhere in the name)
      // and keywords.
      {"regexp:^video\\.", "video.example.org", true},
      {"regexp:^video\\.", "www.video.example.org", false},
      {"regexp:(?i)VIDEO", "video.example.org", true},
      {"regexp:[", "[", false},  // does not compile: matches nothing
      {"keyword:amp", "example.org", true},
      {"keyword:ampx", "example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(domainMatch(c.pattern, c.host), c.want) << c.pattern << " " << c.host;
}

TEST(MatchSrc, Table) {
  struct Case {
    StringList srcs;
    const char* src;
    bool want;
  };
  const Case cases[] = {
      {{}, "anything", true},
      {{"192.168.1.0/24"}, "192.168.1.5", true},
      {{" 192.168.1.5 "}, "192.168.1.5", true},
      {{"zone:lan"}, "192.168.1.5", false},
      {{"zone:lan"}, "zone:lan", true},
      {{"192.168.2.0/24", "10.0.0.0/8"}, "10.9.9.9", true},
      {{"192.168.1.0/24"}, "192.168.2.5", false},
      {{"fd00::/64"}, "fd00::5", true},
      {{"fd00::/64"}, "fd01::5", false},
      {{"0.0.0.0/0"}, "fd00::5", false},
      {{"10.0.0.0/8"}, "::ffff:10.1.2.3", true},
      {{"aa:bb:cc:dd:ee:ff"}, "AA:BB:CC:DD:EE:FF", false},
      {{"192.168.1.0/33"}, "192.168.1.5", false},
      {{"192.168.1.0/"}, "192.168.1.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchSrc(c.srcs, c.src), c.want) << c.src;
}

TEST(MatchProto, Table) {
  EXPECT_TRUE(matchProto("", "udp"));
  EXPECT_TRUE(matchProto("udp", ""));
  EXPECT_TRUE(matchProto("tcp, udp", "udp"));
  EXPECT_FALSE(matchProto("udp", "tcp"));
  EXPECT_FALSE(matchProto("UDP", "udp"));
}

Rule rule(std::string name, int64_t order, std::string target) {
  Rule r;
  r.Name = std::move(name);
  r.Order = order;
  r.Target = std::move(target);
  return r;
}

TEST(MatchDst, Table) {
  Model m;
  Ruleset nets;
  nets.Name = "nets";
  nets.Type = "ipcidr";
  nets.Entries = {" 172.16.0.0/12 "};
  Ruleset names;
  names.Name = "names";
  names.Entries = {"domain:ads.test"};
  m.Rulesets = {nets, names};
  Rule ipOnly = rule("", 0, "block");
  ipOnly.DstIP = {"10.0.0.0/8", "10.1.2.3"};
  ipOnly.DstRuleset = {"nets", "missing"};
  Rule dom = rule("", 0, "block");
  dom.DstDomain = {"full:x.test"};
  dom.DstRuleset = {"names"};
  dom.DstIP = {"0.0.0.0/0"};
  Rule portOnly = rule("", 0, "block");
  portOnly.DstPort = "443";
  struct Case {
    const Rule* r;
    const char* dst;
    bool ip, want;
  };
  const Case cases[] = {
      {&ipOnly, "10.1.2.3", true, true},    {&ipOnly, "11.1.2.3", true, false},
      {&ipOnly, "172.20.0.1", true, true},  {&ipOnly, "host.test", false, false},
      {&dom, "x.test", false, true},        {&dom, "a.ads.test", false, true},
      {&dom, "y.test", false, false},       {&dom, "1.2.3.4", true, true},
      {&portOnly, "anything", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchDst(m, *c.r, c.dst, c.ip), c.want) << c.dst;
  // An address without prefix length is the core's single host.
  Rule exact = rule("", 0, "block");
  exact.DstIP = {"10.1.2.3", " fd00::1 "};
  EXPECT_TRUE(matchDst(m, exact, "10.1.2.3", true));
  EXPECT_TRUE(matchDst(m, exact, "fd00::1", true));
  EXPECT_FALSE(matchDst(m, exact, "10.1.2.4", true));
}

TEST(StExplain, OrderNamesAndDefault) {
  Model m;
  Rule late = rule("late", 20, "block");
  Rule early = rule("", 10, "node:a");
  early.Egress = "wan2";
  early.Kill = "open";
  Rule off = rule("off", 1, "block");
  off.Enabled = false;
  Rule tie = rule("tie", 10, "direct");
  m.Rules = {late, early, off, tie};
  EXPECT_EQ(jsonDump(stExplain(m, "10.0.0.2", "a.test", "")),
            "{\n  \"dst\": \"a.test\",\n  \"egress\": \"wan2\",\n  \"kill\": \"open\",\n"
            "  \"matched_rule\": \"order-10\",\n  \"proto\": \"tcp\",\n  \"src\": \"10.0.0.2\",\n"
            "  \"target\": \"node:a\"\n}");
  // Stable by order: of two rules with order 10, the first in the configuration.
  m.Rules = {late, tie, early};
  EXPECT_EQ(stExplain(m, "s", "d", "udp")["matched_rule"], "tie");
  // No match: what the configuration's last rule does, which the global
  // kill switch decides.
  m.Rules = {off};
  m.Globals.KillSwitch = " Open ";
  EXPECT_EQ(jsonDump(stExplain(m, "s", "d<", "")),
            "{\n  \"dst\": \"d\\u003c\",\n  \"matched_rule\": null,\n"
            "  \"note\": \"no rule matched; default outbound (direct)\",\n  \"proto\": \"tcp\",\n"
            "  \"src\": \"s\",\n  \"target\": \"direct\"\n}");
  for (const char* closed : {"closed", "", "off"}) {
    m.Globals.KillSwitch = closed;
    Json doc = stExplain(m, "s", "d", "");
    EXPECT_EQ(doc["target"], "block") << closed;
    EXPECT_EQ(doc["note"], "no rule matched; global kill switch closed (block)") << closed;
  }
}

// explain answers for a configuration that generates, or refuses as
// generation does: a typo must not be explained as a decision.
TEST(ExplainJSON, RefusesWhatGenerationRefuses) {
  struct Case {
    std::string rules, want;
  } cases[] = {
      {"config rule\n\toption name 'kids'\n\toption target 'nod:n1'\n",
       "rule \"kids\": unknown target \"nod:n1\""},
      {"config rule\n\toption order '5'\n\toption target 'block'\n\toption egress 'wan9'\n",
       "rule \"order-5\": egress \"wan9\": no such egress"},
      {"config rule\n\toption target 'block'\n", ""},
  };
  for (const auto& c : cases) {
    RecordingSystem sys;
    sys.answer({"uci", "-q", "export", "xray"}, RunResult{"package xray\n\n" + c.rules, ""});
    auto r = ExplainJSON(sys, "192.168.1.5", "a.test", "");
    EXPECT_EQ(r ? std::string() : r.error().message, c.want) << c.rules;
  }
}

// Devices: lan is br-lan; the guest zone is br-guest and wlan1.
nftDeviceResolver devices() {
  return {[](const std::string& n) {
            return n == "lan" ? std::string("br-lan") : n == "guest" ? "br-guest" : n;
          },
          [](const std::string& z) {
            return z == "guest" ? StringList{"br-guest", "wlan1"} : StringList{};
          }};
}

TEST(MatchDevice, Table) {
  auto dev = devices();
  struct {
    StringList srcs;
    stDevice d;
    bool want;
  } cases[] = {
      {{"AA:BB:CC:DD:EE:01"}, {"aa:bb:cc:dd:ee:01", ""}, true},
      {{"aa:bb:cc:dd:ee:01"}, {"aa:bb:cc:dd:ee:02", "br-lan"}, false},
      {{"iface:lan"}, {"", "br-lan"}, true},  // the network's device
      {{"iface:lan"}, {"", "lan"}, true},     // the network itself
      {{"iface:lan"}, {"", "br-guest"}, false},
      {{"zone:guest"}, {"", "wlan1"}, true},
      {{"zone:guest"}, {"", "guest"}, true},  // a network whose device is in the zone
      {{"zone:guest"}, {"aa:bb:cc:dd:ee:01", ""}, false},
      {{"10.0.0.0/8", "iface:lan"}, {"", ""}, false},
      {{}, {"aa:bb:cc:dd:ee:01", "br-lan"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchDevice(c.srcs, c.d, &dev), c.want) << c.srcs[0] << " / " << c.d.mac << " " << c.d.iface;
  }
}

TEST(StExplain, DeviceRulesNeedTheDevice) {
  Model m;
  Rule tablet = rule("tablet", 10, "block");
  tablet.Src = {"aa:bb:cc:dd:ee:01"};
  Rule guests = rule("", 20, "node:a");
  guests.Src = {"zone:guest"};
  Rule rest = rule("rest", 30, "direct");
  m.Rules = {tablet, guests, rest};
  auto dev = devices();
  // Without the MAC address or interface the device rules are passed over,
  // and the report says so.
  Json doc = stExplain(m, "192.168.1.77", "example.org", "", {}, &dev);
  EXPECT_EQ(doc["matched_rule"], "rest");
  EXPECT_EQ(
      doc["note"],
      R"(rules "tablet", "order-20" passed over: device sources need the device's MAC address or interface (--mac, --iface))");
  // With them, the first rule that names the device.
  EXPECT_EQ(
      stExplain(m, "192.168.1.77", "example.org", "", {"AA:BB:CC:DD:EE:01", "wlan1"}, &dev)["matched_rule"],
      "tablet");
  doc = stExplain(m, "192.168.1.77", "example.org", "", {"aa:bb:cc:dd:ee:02", "wlan1"}, &dev);
  EXPECT_EQ(doc["matched_rule"], "order-20");
  EXPECT_FALSE(doc.contains("note"));
  // SRC as a MAC address still tells it; the zone then wants the interface.
  doc = stExplain(m, "aa:bb:cc:dd:ee:02", "example.org", "", {}, &dev);
  EXPECT_EQ(doc["matched_rule"], "rest");
  EXPECT_EQ(
      doc["note"],
      R"(rule "order-20" passed over: device sources need the device's MAC address or interface (--mac, --iface))");
}

// explain and the generated routing decide alike. The routing rules of the
// document are walked here as the core walks them (first rule whose every
// condition holds; no rule: the first outbound), with the inbound tag the
// ruleset gives the packet: its device's combination of classes, else its
// inbound's. This evaluator shares nothing with explain's matcher but the
// device classes' plan (itself checked by its own tests and, with real nft
// and listeners, by the namespace tests), so where explain or the
// generation misread a rule, the two disagree.
bool inNet(const std::string& entry, const std::string& addr) {
  std::string net = entry, bits = "";
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    net = entry.substr(0, slash);
    bits = entry.substr(slash + 1);
  }
  unsigned char a[16], b[16];
  int fam = net.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (inet_pton(fam, net.c_str(), a) != 1 || inet_pton(fam, addr.c_str(), b) != 1) return false;
  int n = bits.empty() ? (fam == AF_INET ? 32 : 128) : std::stoi(bits);
  for (int i = 0; i < n; ++i) {
    if (((a[i / 8] >> (7 - i % 8)) & 1) != ((b[i / 8] >> (7 - i % 8)) & 1)) return false;
  }
  return true;
}

bool coreDomain(const std::string& p, const std::string& host) {
  if (p.rfind("regexp:", 0) == 0) return RE2::PartialMatch(host, RE2(p.substr(7)));
  if (p.rfind("full:", 0) == 0) return host == p.substr(5);
  if (p.rfind("domain:", 0) == 0) {
    std::string d = p.substr(7);
    return host == d ||
           (host.size() > d.size() && host.compare(host.size() - d.size() - 1, d.size() + 1, "." + d) == 0);
  }
  return host.find(p) != std::string::npos;
}

std::string coreRoute(const Json& doc, const std::string& inbound, const std::string& src,
                      const std::string& dst, const std::string& proto) {
  bool dstIsIP = dst.find_first_not_of("0123456789.:abcdef") == std::string::npos && dst.find('.') != 0 &&
                 (dst.find(':') != std::string::npos || std::count(dst.begin(), dst.end(), '.') == 3);
  for (const Json& r : doc["routing"]["rules"]) {
    auto anyOf = [&](const char* key, auto pred) {
      if (!r.contains(key)) return true;
      for (const auto& v : r[key]) {
        if (pred(v.get<std::string>())) return true;
      }
      return false;
    };
    bool ok = anyOf("inboundTag", [&](const std::string& t) { return t == inbound; }) &&
              anyOf("source", [&](const std::string& e) { return inNet(e, src); }) &&
              anyOf("domain", [&](const std::string& p) { return !dstIsIP && coreDomain(p, dst); }) &&
              anyOf("ip", [&](const std::string& e) { return dstIsIP && inNet(e, dst); });
    if (r.contains("network")) {
      std::string net = r["network"];
      ok = ok && ("," + net + ",").find("," + proto + ",") != std::string::npos;
    }
    if (ok) return r.value("outboundTag", r.value("balancerTag", std::string("?")));
  }
  return doc["outbounds"][0]["tag"];
}

TEST(StExplain, AgreesWithTheGeneratedRouting) {
  Model m;
  Inbound lan;
  lan.Name = "lan";
  lan.Network = "lan";
  m.Inbounds = {lan};
  m.Nodes = {fixtures::node("a"), fixtures::node("b", fixtures::kLinkB)};
  Rule tablet = rule("tablet", 10, "block");
  tablet.Src = {"aa:bb:cc:dd:ee:01"};
  tablet.Proto = "tcp";
  Rule guests = rule("guests", 20, "node:a");
  guests.Src = {"zone:guest", "192.168.5.0/24"};
  guests.DstDomain = {"regexp:^video\\."};
  Rule tv = rule("tv", 30, "node:b");
  tv.Src = {"iface:lan", "AA:BB:CC:DD:EE:02"};
  tv.DstIP = {"10.0.0.0/8", "203.0.113.9"};
  Rule web = rule("web", 40, "direct");
  web.DstDomain = {"domain:example.org"};
  m.Rules = {web, tv, guests, tablet};
  auto doc = BuildConfig(m);
  ASSERT_TRUE(doc) << doc.error().message;
  auto plan = genDevicePlan(m);
  ASSERT_TRUE(plan);
  auto dev = devices();
  const std::map<std::string, std::string> tagOf = {
      {"block", "block"}, {"direct", "direct"}, {"node:a", "node_a"}, {"node:b", "node_b"}};
  const char* kTablet = "aa:bb:cc:dd:ee:01";
  const char* kTV = "aa:bb:cc:dd:ee:02";
  const char* kOther = "aa:bb:cc:dd:ee:03";
  struct {
    const char *src, *mac, *device, *dst, *proto, *want;
  } cases[] = {
      {"192.168.1.2", kTablet, "br-lan", "x.test", "tcp", "block"},             // the tablet's rule
      {"192.168.1.2", kTablet, "br-lan", "203.0.113.9", "udp", "node_b"},       // ...not for udp: the LAN's
      {"192.168.1.2", kTablet, "wlan1", "video.example.org", "udp", "node_a"},  // in two classes: the zone's
      {"192.168.1.2", kTablet, "wlan1", "video.example.org", "tcp", "block"},   // ...after the tablet's
      {"192.168.5.7", kOther, "br-lan", "video.x.test", "udp", "node_a"},       // by address
      {"192.168.1.3", kTV, "br-guest", "10.1.2.3", "tcp", "node_b"},            // by MAC, in the zone too
      {"192.168.1.3", kOther, "br-lan", "10.1.2.3", "tcp", "node_b"},           // by interface
      {"192.168.1.3", kOther, "br-guest", "10.1.2.3", "tcp", "block"},          // in no rule: the kill switch
      {"192.168.1.3", kOther, "br-lan", "www.example.org", "tcp", "direct"},
      {"192.168.1.3", kOther, "eth9", "video.x.test", "udp", "block"},
  };
  for (const auto& c : cases) {
    ClassSet classes = plan->macClasses(c.mac);
    for (const auto& a : plan->atoms) {
      StringList devs =
          a.rfind("iface:", 0) == 0 ? StringList{dev.iface(a.substr(6))} : dev.zone(a.substr(5));
      if (std::find(devs.begin(), devs.end(), c.device) != devs.end()) classes |= plan->atomClasses(a);
    }
    const DeviceCombo* combo = plan->combo(classes);
    std::string inbound = combo ? combo->tag : "tproxy-lan";
    std::string routed = coreRoute(doc->doc, inbound, c.src, c.dst, c.proto);
    Json ex = stExplain(m, c.src, c.dst, c.proto, {c.mac, c.device}, &dev);
    std::string explained = tagOf.at(ex["target"].get<std::string>());
    std::string where = std::string(c.src) + " " + c.mac + " " + c.device + " " + c.dst + " " + c.proto;
    EXPECT_EQ(routed, c.want) << where << " (inbound " << inbound << ")";
    EXPECT_EQ(explained, routed) << where << ": explain says " << ex.dump();
  }
}

}  // namespace
}  // namespace tovrask
