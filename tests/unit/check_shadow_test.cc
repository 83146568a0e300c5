// Rules that an earlier rule leaves nothing for: which pairs the doctor calls
// shadowed, and which it must not.
#include <gtest/gtest.h>

#include <functional>

#include "check/check.h"

namespace tovrask {
namespace {

Rule rule(std::string name, std::function<void(Rule&)> set = {}) {
  Rule r;
  r.Name = std::move(name);
  r.Target = "block";
  if (set) set(r);
  return r;
}

// The names of the rules found shadowed, each with the rule that shadows it.
std::vector<std::string> shadowed(const Model& m) {
  Findings out;
  checkShadowedRules(m, checkRulesets(m), out);
  std::vector<std::string> got;
  for (const auto& f : out.list()) got.push_back(f.where + ": " + f.message);
  return got;
}

TEST(ShadowedRules, PairsOfRules) {
  Ruleset ads;
  ads.Name = "ads";
  ads.Entries = {"ads.test"};
  Ruleset empty;
  empty.Name = "empty";
  struct Case {
    std::string what;
    Rule first, second;
    bool shadowed;
  } cases[] = {
      {"no condition takes all", rule("a"), rule("b", [](Rule& r) { r.DstDomain = {"x.test"}; }), true},
      {"both and only tcp,udp", rule("a", [](Rule& r) { r.Proto = "TCP,UDP"; }), rule("b"), true},
      {"the same domains, fewer",
       rule("a",
            [](Rule& r) {
              r.DstDomain = {"x.test", "y.test"};
            }),
       rule("b", [](Rule& r) { r.DstDomain = {"y.test"}; }), true},
      {"another domain", rule("a", [](Rule& r) { r.DstDomain = {"x.test"}; }),
       rule("b",
            [](Rule& r) {
              r.DstDomain = {"x.test", "z.test"};
            }),
       false},
      // A domain inside a ruleset is not looked for: only the same ruleset.
      {"the same ruleset", rule("a", [](Rule& r) { r.DstRuleset = {"ads"}; }),
       rule("b",
            [](Rule& r) {
              r.DstRuleset = {"ads"};
              r.Proto = "udp";
            }),
       true},
      {"a domain of the ruleset", rule("a", [](Rule& r) { r.DstRuleset = {"ads"}; }),
       rule("b", [](Rule& r) { r.DstDomain = {"ads.test"}; }), false},
      // An earlier rule whose only destination is an empty ruleset is left
      // out of the routing, so it shadows nothing; in a later rule with
      // other destinations the empty ruleset is no condition: the later one
      // is wider than it reads.
      {"empty ruleset first", rule("a", [](Rule& r) { r.DstRuleset = {"empty"}; }),
       rule("b", [](Rule& r) { r.DstDomain = {"x.test"}; }), false},
      {"empty ruleset second", rule("a", [](Rule& r) { r.DstDomain = {"x.test"}; }),
       rule("b",
            [](Rule& r) {
              r.DstDomain = {"x.test"};
              r.DstRuleset = {"empty"};
            }),
       true},
      {"a narrower source network", rule("a", [](Rule& r) { r.Src = {"192.168.1.0/24"}; }),
       rule("b",
            [](Rule& r) {
              r.Src = {" 192.168.1.7", "192.168.1.128/25"};
            }),
       true},
      {"a wider source network", rule("a", [](Rule& r) { r.Src = {"192.168.1.0/25"}; }),
       rule("b", [](Rule& r) { r.Src = {"192.168.1.0/24"}; }), false},
      {"another family", rule("a", [](Rule& r) { r.DstIP = {"0.0.0.0/0"}; }),
       rule("b", [](Rule& r) { r.DstIP = {"2001:db8::/32"}; }), false},
      {"a source the later rule does not have", rule("a", [](Rule& r) { r.Src = {"192.168.1.0/24"}; }),
       rule("b", [](Rule& r) { r.DstDomain = {"x.test"}; }), false},
      {"the same device", rule("a", [](Rule& r) { r.Src = {"aa:bb:cc:dd:ee:ff"}; }),
       rule("b",
            [](Rule& r) {
              r.Src = {"aa:bb:cc:dd:ee:ff"};
              r.DstPort = "443";
            }),
       true},
      {"another device", rule("a", [](Rule& r) { r.Src = {"aa:bb:cc:dd:ee:ff"}; }),
       rule("b", [](Rule& r) { r.Src = {"iface:br-guest"}; }), false},
      {"tcp then udp", rule("a", [](Rule& r) { r.Proto = "tcp"; }),
       rule("b", [](Rule& r) { r.Proto = "udp"; }), false},
      {"tcp then any", rule("a", [](Rule& r) { r.Proto = "tcp"; }), rule("b"), false},
      {"ports within ranges", rule("a", [](Rule& r) { r.DstPort = "80,400-500"; }),
       rule("b", [](Rule& r) { r.DstPort = "443, 80"; }), true},
      {"a port outside", rule("a", [](Rule& r) { r.DstPort = "400-500"; }),
       rule("b", [](Rule& r) { r.DstPort = "443,8443"; }), false},
      {"ports the core would not read", rule("a", [](Rule& r) { r.DstPort = "x"; }),
       rule("b", [](Rule& r) { r.DstPort = "443"; }), false},
      {"a disabled rule takes nothing", rule("a", [](Rule& r) { r.Enabled = false; }), rule("b"), false},
  };
  for (const auto& c : cases) {
    Model m;
    m.Rulesets = {ads, empty};
    m.Rules = {c.first, c.second};
    auto want =
        c.shadowed ? std::vector<
                         std::string>{"rule \"b\": never matches: rule \"a\" before it takes all its traffic"}
                   : std::vector<std::string>{};
    EXPECT_EQ(shadowed(m), want) << c.what;
  }
}

// The order is the generator's (by order, stable), and the first rule that
// takes everything is named.
TEST(ShadowedRules, InTheOrderOfTheDocument) {
  Model m;
  m.Rules = {rule("late",
                  [](Rule& r) {
                    r.Order = 20;
                    r.DstDomain = {"x.test"};
                  }),
             rule("", [](Rule& r) { r.Order = 10; }), rule("tie", [](Rule& r) { r.Order = 10; })};
  EXPECT_EQ(shadowed(m),
            (std::vector<std::string>{
                "rule \"tie\": never matches: rule \"order-10\" before it takes all its traffic",
                "rule \"late\": never matches: rule \"order-10\" before it takes all its traffic"}));
}

}  // namespace
}  // namespace tovrask
