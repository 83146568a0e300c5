// explain's matchers and the walk over the rules.
#include <gtest/gtest.h>

#include "platform/system_recording.h"
#include "report/report.h"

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
      {"regexp:a", "regexp:abc", true},
      {"regexp:.*", "a.b.c", false},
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
  Rule exact = rule("", 0, "block");
  exact.DstIP = {"10.1.2.3"};
  EXPECT_FALSE(matchDst(m, exact, "10.1.2.3", true));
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

}  // namespace
}  // namespace tovrask
