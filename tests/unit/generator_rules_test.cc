#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "generator/builder.h"
#include "generator/generator.h"
#include "generator/rules.h"
#include "platform/files.h"
#include "support/model_fixtures.h"

namespace tovrask {
namespace {

using fixtures::kLinkA;
using fixtures::kLinkB;
using fixtures::manual;
using fixtures::node;

Rule rule(std::string target, int64_t order = 0) {
  Rule r;
  r.Target = std::move(target);
  r.Order = order;
  return r;
}

Egress egress(std::string name, std::string type, std::string target = "") {
  Egress e;
  e.Name = std::move(name);
  e.Type = std::move(type);
  e.Target = std::move(target);
  return e;
}

// Group G of two members: it gets the balancer g_G once its groups are built.
void addBalancedGroupG(Model& m) {
  m.Nodes.push_back(node("g1"));
  m.Nodes.push_back(node("g2", kLinkB));
  m.Groups.push_back(manual("G", {"g1", "g2"}));
}

class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/genrules-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name, const std::string& data) {
    std::string p = dir + "/" + name;
    EXPECT_TRUE(writeFile(p, data).has_value());
    return p;
  }
  std::string dir;
};

TEST_F(RulesTest, StableOrderAndDisabledRulesSkipped) {
  Model m;
  // Rules go by ascending Order, and b and c, both 10, keep their listed order. "off" would come
  // first with 5 but is disabled. The model has no nodes: a node tag is made from the name without
  // a lookup.
  m.Rules = {rule("node:a", 20), rule("node:b", 10), rule("node:off", 5), rule("node:c", 10)};
  m.Rules[2].Enabled = false;
  builder b(m);
  b.buildRoutingRules();
  Json want = Json::parse(R"([
    {"type": "field", "network": "tcp,udp", "outboundTag": "node_b"},
    {"type": "field", "network": "tcp,udp", "outboundTag": "node_c"},
    {"type": "field", "network": "tcp,udp", "outboundTag": "node_a"}])");
  EXPECT_EQ(b.rules, want) << b.rules.dump();
}

TEST_F(RulesTest, ConditionsAndRulesetsMakeTheRuleObject) {
  Model m;
  Ruleset ads;
  ads.Name = "ads";
  ads.Entries = {"geosite:ads", " keep-blanks "};
  Ruleset nets;
  nets.Name = "nets";
  nets.Type = "ipcidr";
  nets.Source = "file";
  nets.Entries = {"10.0.0.0/8"};
  // Lines are trimmed, carriage return included, and blank or # lines are dropped, leaving three
  // addresses.
  nets.Path =
      file("nets.txt", "# office\n\n  192.0.2.0/24 \r\n\t198.51.100.7\n   # indented comment\n2001:db8::/32");
  Ruleset fromMissing;
  fromMissing.Name = "gone";
  fromMissing.Source = "file";
  fromMissing.Path = dir + "/missing.txt";
  fromMissing.Entries = {"inline.example"};
  m.Rulesets = {ads, nets, fromMissing};

  Rule r = rule("group:G");
  // The MAC, iface and zone entries are not written to the rule object; the other two sources are,
  // trimmed.
  r.Src = {" 192.168.1.0/24 ", "aa:bb:cc:dd:ee:ff", "iface:br-lan", "zone:guest", "printer"};
  r.DstDomain = {"full:a.com", " b.com"};
  // Rulesets are expanded in this order after the rule's own values, inline entries ahead of file
  // lines. "nosuch" is ignored, "gone" gives just its inline entry, and "nets" is added twice, so
  // its four addresses repeat. Domains keep their blanks, while DstIP entries are trimmed and
  // empty ones dropped.
  r.DstRuleset = {"nets", "nosuch", "ads", "gone", "nets"};
  r.DstIP = {" 1.1.1.1 ", "", "  "};
  r.DstPort = "443,8443";
  r.Proto = " TCP,UDP ";
  m.Rules = {r};
  addBalancedGroupG(m);
  builder b(m);
  ASSERT_TRUE(b.buildGroups());
  b.buildRoutingRules();
  Json want = Json::parse(R"([{
    "type": "field",
    "source": ["192.168.1.0/24", "printer"],
    "domain": ["full:a.com", " b.com", "geosite:ads", " keep-blanks ", "inline.example"],
    "ip": ["1.1.1.1", "10.0.0.0/8", "192.0.2.0/24", "198.51.100.7", "2001:db8::/32",
           "10.0.0.0/8", "192.0.2.0/24", "198.51.100.7", "2001:db8::/32"],
    "port": "443,8443",
    "balancerTag": "g_G"}])");
  EXPECT_EQ(b.rules, want) << b.rules.dump();
}

TEST_F(RulesTest, NetworkKey) {
  struct Case {
    StringList src;
    std::string proto, port;
    const char* want;
  } cases[] = {
      {{}, "", "", R"({"type": "field", "network": "tcp,udp", "outboundTag": "direct"})"},
      {{}, "udp,tcp", "", R"({"type": "field", "network": "tcp,udp", "outboundTag": "direct"})"},
      {{}, " UDP ", "", R"({"type": "field", "network": "udp", "outboundTag": "direct"})"},
      {{}, "TCP,UDP", "53", R"({"type": "field", "port": "53", "outboundTag": "direct"})"},
      {{}, "tcp", "53", R"({"type": "field", "port": "53", "network": "tcp", "outboundTag": "direct"})"},
  };
  for (const auto& c : cases) {
    Model m;
    Rule r = rule("direct");
    r.Src = c.src;
    r.Proto = c.proto;
    r.DstPort = c.port;
    m.Rules = {r};
    builder b(m);
    b.buildRoutingRules();
    ASSERT_EQ(b.rules.size(), 1u);
    EXPECT_EQ(b.rules[0], Json::parse(c.want)) << "proto=" << c.proto << " port=" << c.port;
  }
}

TEST(ResolveTarget, ByKind) {
  Model m;
  addBalancedGroupG(m);
  m.Nodes.push_back(node("n1"));
  m.Nodes.push_back(node("a"));
  m.Nodes.push_back(node("b", kLinkB));
  m.Groups.push_back(manual("empty", {}));
  m.Groups.push_back(manual("one", {"n1"}));
  m.Chains = {Chain{"C", {"node:a", "node:b"}}};
  builder b(m);
  ASSERT_TRUE(b.buildGroups());
  ASSERT_TRUE(b.buildChains());  // "chain:C" goes where its last layer went
  // The target is trimmed, but kinds are case-sensitive: "Block" and "NODE:a" fall to direct. Node
  // names are sanitized, "my node#1" giving my-node-1, while an unknown group keeps its name as
  // written. A group with a lone member resolves to that member's outbound.
  struct Case {
    std::string target, want;
  } cases[] = {
      {"node:my node#1", "node_my-node-1"},
      {"  node:a.b ", "node_a-b"},
      {"group:G", "g_G"},
      {"group:empty", "direct"},
      {"group:one", "g_one_n1"},
      {"group:no such", "g_no such"},
      {"chain:C", "c_C_L2_b"},
      {"chain:missing", "direct"},
      {"block", "block"},
      {" block ", "block"},
      {"Block", "direct"},
      {"NODE:a", "direct"},
      {"direct", "direct"},
      {"", "direct"},
      {"weird:x", "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(b.resolveTarget(c.target), c.want) << "'" << c.target << "'";
}

TEST(ResolveEgressTag, ByEgressType) {
  Model m;
  m.Egresses = {egress("blk", "Block"),          egress("px", "proxy", "group:G"),
                egress("dr", "direct"),          egress("if", "interface"),
                egress("tun", "TUNNEL"),         egress("odd", "carrier-pigeon"),
                egress("px2", "PROXY", "node:x")};
  addBalancedGroupG(m);
  builder b(m);
  ASSERT_TRUE(b.buildGroups());
  // The tag an egress was recorded under wins over the one its name gives.
  // No step records another today, so the record is written here.
  b.egressTag["tun"] = "egress-tun-recorded";
  // Types match in any case, and an unknown type counts as found but goes to direct; a missing
  // egress returns false. A proxy egress resolves its own target, so px gives the balancer g_G.
  // buildEgresses has not run, so "if" gets a tag made from its name.
  struct Case {
    std::string name, tag;
    bool found;
  } cases[] = {
      {"missing", "", false},  {"blk", "block", true},    {"px", "g_G", true},
      {"dr", "direct", true},  {"if", "egress-if", true}, {"tun", "egress-tun-recorded", true},
      {"odd", "direct", true}, {"px2", "node_x", true},
  };
  for (const auto& c : cases) {
    auto [tag, found] = b.resolveEgressTag(c.name);
    EXPECT_EQ(tag, c.tag) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
  }
}

TEST(BuildRoutingRules, EgressDecidesOverTarget) {
  Model m;
  m.Egresses = {egress("blk", "block"), egress("px", "proxy", "group:G"), egress("wan", "interface")};
  Rule missing = rule("node:a");
  missing.Egress = "nosuch";
  Rule blocked = rule("node:a");
  blocked.Egress = "blk";
  Rule proxied = rule("node:a");
  proxied.Egress = "px";
  Rule viaWan = rule("block");
  viaWan.Egress = "wan";
  // The first rule names an egress that does not exist, so its target stands. In the other three
  // the target is ignored: even "block" gives way to the interface egress.
  m.Rules = {missing, blocked, proxied, viaWan};
  addBalancedGroupG(m);
  builder b(m);
  ASSERT_TRUE(b.buildGroups());
  b.buildRoutingRules();
  Json want = Json::parse(R"([
    {"type": "field", "network": "tcp,udp", "outboundTag": "node_a"},
    {"type": "field", "network": "tcp,udp", "outboundTag": "block"},
    {"type": "field", "network": "tcp,udp", "balancerTag": "g_G"},
    {"type": "field", "network": "tcp,udp", "outboundTag": "egress-wan"}])");
  EXPECT_EQ(b.rules, want) << b.rules.dump();
}

// A target, hop or egress that names nothing, or of a kind nobody knows, is
// refused before anything is generated; one that changes no document is
// still a problem, not in use.
TEST(TargetProblems, EveryFormOfReference) {
  Model base;
  base.Nodes = {node("a"), node("nolink", ""), node("off", kLinkA, "", false),
                node("cached", kLinkB, "sub", false, true)};
  base.Groups = {manual("G", {"a"})};
  base.Chains = {Chain{"c", {"node:a"}}};
  base.Egresses = {egress("wan", "interface"), egress("via", "proxy", "group:G")};
  struct Case {
    std::string what;
    std::function<void(Model&)> change;
    std::string refusal;  // genCheckTargets; empty: accepted
    std::vector<std::string> problems;
  } cases[] = {
      {"known targets and words",
       [](Model& m) {
         for (const char* t : {"", " direct ", "direct:x", "block", " node:a", "group:G", "chain:c"})
           m.Rules.push_back(rule(t));
       },
       "",
       {}},
      // Disabled and stale nodes are routed through as before.
      {"disabled and cached nodes",
       [](Model& m) {
         m.Rules = {rule("node:off"), rule("node:cached")};
       },
       "",
       {}},
      {"unknown kind",
       [](Model& m) {
         m.Rules = {rule("nod:n1")};
         m.Rules[0].Name = "kids";
       },
       "rule \"kids\": unknown target \"nod:n1\"",
       {"rule \"kids\": unknown target \"nod:n1\""}},
      {"kinds are exact",
       [](Model& m) {
         m.Rules = {rule("Node:a", 7), rule(":a", 8)};
       },
       "rule \"order-7\": unknown target \"Node:a\"",
       {"rule \"order-7\": unknown target \"Node:a\"", "rule \"order-8\": unknown target \":a\""}},
      {"names nothing",
       [](Model& m) {
         m.Rules = {rule("node:zz"), rule("node:nolink"), rule("group:x"), rule("chain:x")};
       },
       "rule \"order-0\": target \"node:zz\": no such node",
       {"rule \"order-0\": target \"node:zz\": no such node",
        "rule \"order-0\": target \"node:nolink\": node \"nolink\" has no share link",
        "rule \"order-0\": target \"group:x\": no such group",
        "rule \"order-0\": target \"chain:x\": no such chain"}},
      {"egress naming nothing",
       [](Model& m) {
         m.Rules = {rule("block")};
         m.Rules[0].Name = "  ";
         m.Rules[0].Egress = "wan3";
       },
       "rule \"order-0\": egress \"wan3\": no such egress",
       {"rule \"order-0\": egress \"wan3\": no such egress"}},
      // Reported, but no document changes: a disabled rule, a target the
      // egress overrides, a proxy egress that no enabled rule names.
      {"not in use",
       [](Model& m) {
         m.Rules = {rule("group:x"), rule("nod:x")};
         m.Rules[0].Enabled = false;
         m.Rules[1].Egress = "wan";
         m.Egresses.push_back(egress("spare", "proxy", "chain:x"));
       },
       "",
       {"rule \"order-0\": target \"group:x\": no such group", "rule \"order-0\": unknown target \"nod:x\"",
        "egress \"spare\": target \"chain:x\": no such chain"}},
      {"proxy egress target",
       [](Model& m) {
         m.Egresses = {egress("via", "Proxy", "group:gone"), egress("bare", "proxy"),
                       egress("via", "proxy", "x:y")};
         m.Rules = {rule(""), rule("")};
         m.Rules[0].Egress = "via";
         m.Rules[1].Egress = "bare";
       },
       "egress \"via\": target \"group:gone\": no such group",
       // The second "via" is never used: rules take the first of a name.
       {"egress \"via\": target \"group:gone\": no such group",
        "egress \"bare\": a proxy egress needs a target", "egress \"via\": unknown target \"x:y\""}},
      {"chain hops",
       [](Model& m) {
         m.Chains = {Chain{"c", {"direct", "node:a", "group:G"}},
                     Chain{"d", {"nod:a", "node:zz", "group:x", "block", "chain:c", "node:nolink"}}};
       },
       "chain \"d\": unknown hop \"nod:a\"",
       {"chain \"d\": unknown hop \"nod:a\"", "chain \"d\": hop \"node:zz\": no such node",
        "chain \"d\": hop \"group:x\": no such group",
        "chain \"d\": hop \"block\": a hop is a node, a group or direct",
        "chain \"d\": hop \"chain:c\": a hop is a node, a group or direct",
        "chain \"d\": hop \"node:nolink\": node \"nolink\" has no share link"}},
  };
  for (const auto& c : cases) {
    Model m = base;
    c.change(m);
    auto st = genCheckTargets(m);
    EXPECT_EQ(st ? std::string() : st.error().message, c.refusal) << c.what;
    std::vector<std::string> got;
    for (const auto& p : genTargetProblems(m)) got.push_back(p.text());
    EXPECT_EQ(got, c.problems) << c.what;
  }
}

// The refusal comes before anything is built, in both forms of the document.
// A rule whose destinations all come from rulesets that give none would
// take every destination: it is left out, with a warning, in both forms of
// the document. A ruleset that names nothing is refused like a target.
TEST_F(RulesTest, RulesetsThatGiveNothing) {
  Model m;
  Ruleset inlineEmpty;
  inlineEmpty.Name = "inline-empty";
  Ruleset comments;
  comments.Name = "comments";
  comments.Source = "file";
  comments.Path = file("comments.txt", "# nothing yet\n\n   \n");
  Ruleset missing;
  missing.Name = "missing";
  missing.Source = "file";
  missing.Path = dir + "/missing.txt";
  Ruleset ads;
  ads.Name = "ads";
  ads.Source = "file";
  ads.Path = file("ads.txt", "# list\nads.test\n");
  m.Rulesets = {inlineEmpty, comments, missing, ads};
  auto named = [](std::string name, StringList rulesets, StringList domains = {}) {
    Rule r = rule("block");
    r.Name = std::move(name);
    r.DstRuleset = std::move(rulesets);
    r.DstDomain = std::move(domains);
    r.Src = {"192.168.1.5"};
    return r;
  };
  m.Rules = {named("a", {"inline-empty"}), named("b", {"comments", "missing"}),
             named("c", {"missing", "ads"}), named("d", {"missing"}, {"x.test"})};
  auto tree = BuildConfig(m);
  ASSERT_TRUE(tree) << tree.error().message;
  Json want = Json::parse(R"([
    {"type": "field", "domain": ["ads.test"], "source": ["192.168.1.5"], "outboundTag": "block"},
    {"type": "field", "domain": ["x.test"], "source": ["192.168.1.5"], "outboundTag": "block"}])");
  Json rules = tree->doc["routing"]["rules"];
  rules.erase(rules.begin());    // the API's
  rules.erase(rules.end() - 1);  // the kill switch's
  EXPECT_EQ(rules, want) << rules.dump();
  GenWarnings warned = {"rule \"a\": its rulesets give no destinations; left out",
                        "rule \"b\": its rulesets give no destinations; left out"};
  EXPECT_EQ(tree->warnings, warned);
  auto written = BuildDocument(m);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->text(), jsonDump(tree->doc));
  EXPECT_EQ(written->warnings(), warned);

  m.Rules.push_back(named("e", {"typo"}));
  auto refused = BuildConfig(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "rule \"e\": dst_ruleset \"typo\": no such ruleset");
  m.Rules.back().Enabled = false;  // refused the day it is used
  EXPECT_TRUE(BuildConfig(m));
}

TEST(TargetProblems, GenerationRefuses) {
  Model m;
  m.Rules = {rule("group:x")};
  m.Rules[0].Name = "r";
  auto tree = BuildConfig(m);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().message, "rule \"r\": target \"group:x\": no such group");
  auto doc = BuildDocument(m);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message, "rule \"r\": target \"group:x\": no such group");
}

// The global switch is open only for "open", trimmed and in any case; empty text or "off" means
// closed. A rule's own "open" or "closed" wins over it, while "default" or empty text takes the
// global value.
TEST(KillSwitch, GlobalAndEffective) {
  struct Case {
    std::string global, kill;
    bool globalClosed;
    std::string effective;
  } cases[] = {
      {"open", "default", false, "open"},
      {" Open\t", "", false, "open"},
      {"OPEN", "closed", false, "closed"},
      {"off", "default", true, "closed"},
      {"", "", true, "closed"},
      {"closed", " OPEN ", true, "open"},
      {"closed", "opened", true, "closed"},
  };
  for (const auto& c : cases) {
    Globals g;
    g.KillSwitch = c.global;
    Rule r;
    r.Kill = c.kill;
    EXPECT_EQ(genGlobalClosed(g), c.globalClosed) << "'" << c.global << "'";
    EXPECT_EQ(genEffectiveKill(r, g), c.effective) << "'" << c.global << "' '" << c.kill << "'";
  }
}

TEST(GroupFallback, ClosedWinsOpenOnlyIsDirect) {
  Model m;  // global switch closed
  for (auto name : {"mixed", "openOnly", "unused", "viaEgress", "viaCasedEgress", "disabledOpen"}) {
    Group g;
    g.Name = name;
    m.Groups.push_back(g);
  }
  // One closed rule is enough for block: "mixed" has an open rule and one that inherits the closed
  // global switch. "openOnly" has just an open rule and gets direct.
  Rule open1 = rule("group:mixed");
  open1.Kill = "open";
  Rule dflt = rule(" group:mixed ");
  Rule open2 = rule("group:openOnly");
  open2.Kill = "Open";
  Rule open3 = rule("direct");
  open3.Kill = "open";
  open3.Egress = "e1";
  Rule open4 = rule("direct");
  open4.Kill = "open";
  open4.Egress = "e2";
  Rule off = rule("group:disabledOpen");
  off.Kill = "open";
  off.Enabled = false;
  // A disabled rule still counts, so disabledOpen gets direct. A rule also reaches a group through
  // a proxy egress, but the type is matched exactly here, so e2 does not link its rule to
  // viaCasedEgress. "group:" with no name adds no entry.
  m.Rules = {open1, dflt, open2, open3, open4, off, rule("group:")};
  m.Egresses = {egress("e1", "proxy", "group:viaEgress"), egress("e2", "Proxy", "group:viaCasedEgress")};
  builder b(m);
  b.computeGroupFallback();
  std::map<std::string, std::string> want = {{"mixed", "block"},          {"openOnly", "direct"},
                                             {"unused", "block"},         {"viaEgress", "direct"},
                                             {"viaCasedEgress", "block"}, {"disabledOpen", "direct"}};
  EXPECT_EQ(b.groupFallback, want);
  EXPECT_EQ(b.groupFallbackOr("openOnly"), "direct");
  EXPECT_EQ(b.groupFallbackOr("nosuch"), "block");
  // An empty record reads as none; no step leaves one, so it is written here.
  b.groupFallback["blank"] = "";
  EXPECT_EQ(b.groupFallbackOr("blank"), "block");
}

// An empty result stands for no limit. "tcp,udp" is recognized in either order after trimming and
// lowering, but not with a blank inside; other text passes through in lower case.
TEST(NormalizeProto, Values) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""},       {"  ", ""},      {"tcp,udp", ""},          {" UDP,TCP ", ""},
               {"tcp", "tcp"}, {" Udp", "udp"}, {"tcp, udp", "tcp, udp"}, {"icmp", "icmp"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeProto(c.in), c.want) << "'" << c.in << "'";
}

TEST_F(RulesTest, ListFileLines) {
  EXPECT_TRUE(genLoadListFile(dir + "/absent").empty());
  EXPECT_TRUE(genLoadListFile(dir).empty());  // a directory cannot be read as a file
  // A # starts a comment just at the beginning of the trimmed line, so c.com#frag is kept whole.
  std::string p = file("l.txt", "a.com\n  #x\n\n\t b.com  \r\nc.com#frag\n\n  d.com");
  EXPECT_EQ(genLoadListFile(p), (StringList{"a.com", "b.com", "c.com#frag", "d.com"}));
}

TEST_F(RulesTest, OverlongLineEndsListFile) {
  // The limit is 4 << 20 = 4194304 bytes for a line, newline not counted. One byte more ends the
  // reading: a.com before it is kept, but the long line and b.com after it are lost.
  std::string huge(4u << 20, 'x');
  std::string atLimit = file("limit.txt", "a.com\n" + huge + "\nb.com\n");
  EXPECT_EQ(genLoadListFile(atLimit), (StringList{"a.com", huge, "b.com"}));
  std::string over = file("over.txt", "a.com\n" + huge + "y\nb.com\n");
  EXPECT_EQ(genLoadListFile(over), (StringList{"a.com"}));
}

TEST_F(RulesTest, ListFileSharedByRulesAndRereadByTheNextGeneration) {
  Model m;
  std::string p = file("shared.txt", "a.com\n# note\n b.com \n");
  Ruleset d;
  d.Name = "d";
  d.Source = "file";
  d.Path = p;
  Ruleset d2 = d;
  d2.Name = "d2";
  d2.Entries = {"x.com"};
  m.Rulesets = {d, d2};
  Rule first = rule("direct", 1);
  first.DstRuleset = {"d"};
  Rule second = rule("direct", 2);
  second.DstRuleset = {"d2", "d"};
  m.Rules = {first, second};

  builder b(m);
  b.buildRoutingRules();
  EXPECT_EQ(b.rules[0]["domain"], Json::parse(R"(["a.com", "b.com"])"));
  // d2 brings its inline x.com and then the file's lines, d the same lines again; repeats are
  // kept.
  EXPECT_EQ(b.rules[1]["domain"], Json::parse(R"(["x.com", "a.com", "b.com", "a.com", "b.com"])"));

  ASSERT_TRUE(writeFile(p, "c.com\n").has_value());
  // A new builder reads the file again; nothing from the first builder's reading carries over.
  builder next(m);
  next.buildRoutingRules();
  EXPECT_EQ(next.rules[0]["domain"], Json::parse(R"(["c.com"])"));
  EXPECT_EQ(next.rules[1]["domain"], Json::parse(R"(["x.com", "c.com", "c.com"])"));
}

TEST_F(RulesTest, ExpandRuleset) {
  Model m;
  Ruleset a;
  a.Name = "a";
  a.Type = "IPCIDR";  // not exactly "ipcidr": domains
  a.Source = "File";  // not exactly "file": no list file
  a.Path = file("a.txt", "never.read\n");
  a.Entries = {" x "};
  // dup shares the name "a" and is not used, since the first match wins.
  Ruleset dup = a;
  dup.Entries = {"second"};
  Ruleset ip;
  ip.Name = "ip";
  ip.Type = "ipcidr";
  ip.Source = "file";
  ip.Path = file("ip.txt", "10.1.0.0/16\n");
  m.Rulesets = {a, dup, ip};
  builder b(m);
  // The pair holds domains first and addresses second. Names are case-sensitive, so "A" gives two
  // empty lists.
  EXPECT_EQ(b.expandRuleset("a"), (std::pair<StringList, StringList>{{" x "}, {}}));
  EXPECT_EQ(b.expandRuleset("ip"), (std::pair<StringList, StringList>{{}, {"10.1.0.0/16"}}));
  EXPECT_EQ(b.expandRuleset("A"), (std::pair<StringList, StringList>{}));
}

}  // namespace
}  // namespace tovrask

namespace tovrask {
namespace {

// A device in two classes matches both rules: the tablet's MAC address is
// blocked, the guest zone goes through node n, and the tablet in the guest
// zone is blocked first and sent through n by the later rule only for what
// the block rule does not take (its udp).
TEST(DeviceRules, OverlappingClassesMatchTheirInbounds) {
  Model m;
  m.Inbounds = {Inbound{}};
  m.Inbounds[0].Name = "lan";
  m.Nodes = {node("n")};
  Rule tablet = rule("block", 10);
  tablet.Name = "tablet";
  tablet.Src = {"AA:BB:CC:DD:EE:01"};
  tablet.Proto = "tcp";
  Rule guests = rule("node:n", 20);
  guests.Name = "guests";
  guests.Src = {"zone:guest", "192.168.5.0/24"};
  Rule rest = rule("direct", 30);
  m.Rules = {guests, rest, tablet};
  m.Globals.KillSwitch = "open";
  auto doc = buildConfigInternal(m, false);
  ASSERT_TRUE(doc) << doc.error().message;
  // The listeners: the tablet elsewhere, any guest, the tablet as a guest;
  // made like the first inbound.
  Json inbounds = doc->doc["inbounds"];
  ASSERT_EQ(inbounds.size(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    Json want = inbounds[0];
    want["tag"] = "devices-" + std::to_string(i);
    want["port"] = 61000 + static_cast<int>(i) - 1;
    EXPECT_EQ(inbounds[i], want);
  }
  Json want = Json::parse(R"([
    {"type": "field", "network": "tcp", "inboundTag": ["devices-1", "devices-3"], "outboundTag": "block"},
    {"type": "field", "source": ["192.168.5.0/24"], "outboundTag": "node_n"},
    {"type": "field", "inboundTag": ["devices-2", "devices-3"], "outboundTag": "node_n"},
    {"type": "field", "network": "tcp,udp", "outboundTag": "direct"}])");
  EXPECT_EQ(doc->doc["routing"]["rules"], want) << doc->doc["routing"]["rules"].dump();

  // Written as it is built: the same document.
  auto written = BuildDocument(m);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->text(), jsonDump(buildConfigInternal(m, true)->doc));
}

}  // namespace
}  // namespace tovrask
