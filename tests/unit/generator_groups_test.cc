// Group membership, member outbounds and balancers, and standalone node outbounds.
#include <gtest/gtest.h>

#include "generator/builder.h"
#include "generator/generator.h"
#include "platform/json.h"
#include "sharelink/sharelink.h"
#include "support/model_fixtures.h"

namespace tovrask {
namespace {

using namespace fixtures;

Rule rule(std::string target, bool enabled = true) {
  Rule r;
  r.Target = std::move(target);
  r.Enabled = enabled;
  return r;
}

Json build(const Model& m) {
  auto r = buildConfigInternal(m, false);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? r->doc : Json();
}

// Outbound tags after the fixed "direct" and "block".
std::vector<std::string> emitted(const Json& d) {
  auto t = tags(d["outbounds"]);
  // Needs at least those two outbounds; a shorter list would put begin() + 2 past the end.
  return {t.begin() + 2, t.end()};
}

std::string routeOf(const Json& d) {
  // Looks at the first routing rule alone. The "bal:" prefix keeps a balancer tag apart from an
  // outbound tag of the same text.
  const Json& r = d["routing"]["rules"][0];
  return r.contains("balancerTag") ? "bal:" + r["balancerTag"].get<std::string>()
                                   : r["outboundTag"].get<std::string>();
}

using Names = std::vector<std::string>;

TEST(Groups, TwoMembersLeastPing) {
  Model m;
  m.Globals.KillSwitch = "open";
  m.Nodes = {node("a", kLinkA), node("b x", kLinkB)};
  m.Groups = {manual("G", {"a", "b x"})};
  m.Rules = {rule("group:G")};
  Json d = build(m);
  EXPECT_EQ(emitted(d), (Names{"g_G_a", "g_G_b-x"}));
  // Index 3 is the second member, after direct, block and g_G_a. Comparing the whole
  // streamSettings shows that this link adds nothing beside the mark.
  EXPECT_EQ(d["outbounds"][3]["streamSettings"], (Json{{"sockopt", {{"mark", 255}}}}));
  EXPECT_FALSE(d["outbounds"][3].contains("proxySettings"));
  EXPECT_EQ(d["routing"]["balancers"], Json::array({Json{{"tag", "g_G"},
                                                         {"selector", Json::array({"g_G_"})},
                                                         {"strategy", {{"type", "leastPing"}}},
                                                         {"fallbackTag", "direct"}}}));
  EXPECT_EQ(d["observatory"]["subjectSelector"], Json::array({"g_G_"}));
  EXPECT_EQ(routeOf(d), "bal:g_G");
}

// Balancer strategies are matched in any case, but "single" only as written: "Single" falls to
// leastPing as "bogus" does. The observatory appears for leastping, leastload and failover when
// named; the leastPing used for "" or "bogus" brings none. failover is leastLoad with expected 1.
TEST(Groups, StrategyDecidesBalancerAndObservatory) {
  struct {
    std::string strategy;
    Json wantStrategy;  // null: no balancer
    bool wantSubject;
    std::string wantRoute;
  } cases[] = {
      {"leastping", Json{{"type", "leastPing"}}, true, "bal:g_G"},
      {"LeastPing", Json{{"type", "leastPing"}}, true, "bal:g_G"},
      {"", Json{{"type", "leastPing"}}, false, "bal:g_G"},
      {"bogus", Json{{"type", "leastPing"}}, false, "bal:g_G"},
      {"random", Json{{"type", "random"}}, false, "bal:g_G"},
      {"RoundRobin", Json{{"type", "roundRobin"}}, false, "bal:g_G"},
      {"leastload", Json{{"type", "leastLoad"}}, true, "bal:g_G"},
      {"failover", Json{{"type", "leastLoad"}, {"expected", 1}}, true, "bal:g_G"},
      {"Single", Json{{"type", "leastPing"}}, false, "bal:g_G"},
      {"single", Json(), false, "g_G_a"},
  };
  for (const auto& c : cases) {
    Model m;
    m.Nodes = {node("a", kLinkA), node("b", kLinkB)};
    m.Groups = {manual("G", {"a", "b"}, c.strategy)};
    m.Rules = {rule("group:G")};
    Json d = build(m);
    // Both members are emitted under each strategy, "single" included; there the rule goes
    // straight to the first member's outbound.
    EXPECT_EQ(emitted(d), (Names{"g_G_a", "g_G_b"})) << "strategy " << c.strategy;
    if (c.wantStrategy.is_null()) {
      // Indexing a mutable Json creates a missing key as null, so this holds whether balancers is
      // absent or null. The observatory check uses contains() because indexing would add the key.
      EXPECT_TRUE(d["routing"]["balancers"].is_null()) << "strategy " << c.strategy;
    } else {
      EXPECT_EQ(d["routing"]["balancers"][0]["strategy"], c.wantStrategy) << "strategy " << c.strategy;
    }
    EXPECT_EQ(d.contains("observatory"), c.wantSubject) << "strategy " << c.strategy;
    EXPECT_EQ(routeOf(d), c.wantRoute) << "strategy " << c.strategy;
  }
}

// A balancer needs at least two distinct emitted tags. Members whose link fails to parse are
// skipped without failing the build, and a tag already taken is not emitted again: "a b" and "a.b"
// both give g_G_a-b, so one outbound is left and the rule points at it. With none left the rule
// goes to direct.
TEST(Groups, MembersThatDoNotCount) {
  struct {
    std::string what;
    StringList listed;
    std::vector<Node> nodes;
    Names wantEmitted;
    std::string wantRoute;
  } cases[] = {
      {"one usable member", {"a", "b"}, {node("a"), node("b", kBad)}, {"g_G_a"}, "g_G_a"},
      {"all fail to parse", {"a", "b"}, {node("a", kBad), node("b", kBad)}, {}, "direct"},
      {"no members", {}, {node("a")}, {}, "direct"},
      {"listed twice", {"a", "a"}, {node("a")}, {"g_G_a"}, "g_G_a"},
      {"names sanitize alike", {"a b", "a.b"}, {node("a b"), node("a.b", kLinkB)}, {"g_G_a-b"}, "g_G_a-b"},
  };
  for (const auto& c : cases) {
    Model m;
    m.Nodes = c.nodes;
    m.Groups = {manual("G", c.listed)};
    m.Rules = {rule("group:G")};
    Json d = build(m);
    EXPECT_EQ(emitted(d), c.wantEmitted) << c.what;
    EXPECT_TRUE(d["routing"]["balancers"].is_null()) << c.what;
    EXPECT_FALSE(d.contains("observatory")) << c.what;
    EXPECT_EQ(routeOf(d), c.wantRoute) << c.what;
  }
}

// Manual groups take enabled hand-made nodes by name, in list order, and each mention brings both
// matches: with two hand-made "a" nodes, listing "a" twice gives four. "off" is disabled and "x"
// belongs to a subscription, so neither counts. Subscription groups follow model order, skip stale
// nodes and keep disabled ones.
TEST(Groups, MemberResolution) {
  auto sub = [](StringList inc, StringList exc, std::string subName = "s") {
    Group g;
    g.Name = "G";
    g.Source = "subscription";
    g.Subscription = std::move(subName);
    g.Include = std::move(inc);
    g.Exclude = std::move(exc);
    return g;
  };
  Model m;
  m.Nodes = {
      node("a"),
      node("off", kLinkA, "", false),
      node("a"),               // a second hand-made "a"
      node("a", kLinkA, "s"),  // subscription node named like a hand-made one
      node("DE-1", kLinkA, "s"),
      node("DE-test", kLinkA, "s"),
      node("NL-1", kLinkA, "s", false),       // disabled, still a member of its subscription
      node("DE-2", kLinkA, "s", true, true),  // stale
      node("x", kLinkA, "other"),
  };
  // Include and Exclude are patterns searched within the name: "^DE" takes DE-1 and DE-test, then
  // "test" drops the latter. When the lone include is "(" no filter remains and the whole
  // subscription is taken; an exclude that does not compile removes nothing. An empty subscription
  // name selects nodes outside subscriptions, disabled "off" included.
  struct {
    std::string what;
    Group g;
    Names want;
  } cases[] = {
      {"manual, list order, duplicates kept", manual("G", {"off", "a", "x", "a"}), {"a", "a", "a", "a"}},
      {"subscription skips stale and other subs", sub({}, {}), {"a", "DE-1", "DE-test", "NL-1"}},
      {"include and exclude", sub({"^DE"}, {"test"}), {"DE-1"}},
      {"include that does not compile is dropped", sub({"("}, {}), {"a", "DE-1", "DE-test", "NL-1"}},
      {"bad include beside a good one", sub({"(", "NL"}, {"[z-a]"}), {"NL-1"}},
      {"empty subscription takes hand-made nodes", sub({}, {"^a$"}, ""), {"off"}},
  };
  for (const auto& c : cases) {
    builder b(m);
    Names got;
    for (const auto& n : b.resolveGroupMembers(c.g)) got.push_back(n.Name);
    EXPECT_EQ(got, c.want) << c.what;
  }
  // Any Source but exactly "manual" selects by subscription.
  Group odd = manual("G", {"a"});
  // The listed member "a" is ignored here; the subscription "other" alone decides, which leaves x.
  odd.Source = "Manual";
  odd.Subscription = "other";
  builder b(m);
  ASSERT_EQ(b.resolveGroupMembers(odd).size(), 1u);
  EXPECT_EQ(b.resolveGroupMembers(odd)[0].Name, "x");
}

TEST(Groups, ProxyTagGoesOnEveryMember) {
  Model m;
  m.Nodes = {node("a", kLinkA), node("b", kLinkB)};
  Group g = manual("G", {"a", "b"}, "random");
  builder b(m);
  auto tag = b.emitGroup(g, "p_", "bal_p", "socks_up");
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(*tag, "bal_p");
  ASSERT_EQ(b.outbounds.size(), 2u);
  for (const auto& ob : b.outbounds) {
    EXPECT_EQ(ob["streamSettings"]["sockopt"], (Json{{"dialerProxy", "socks_up"}, {"mark", 255}}));
  }
  EXPECT_EQ(tags(b.outbounds), (Names{"p_a", "p_b"}));
  EXPECT_TRUE(b.balTag.contains("bal_p"));
  EXPECT_TRUE(b.observatory.empty());
  EXPECT_EQ(b.balancers[0]["selector"], Json::array({"p_"}));
}

TEST(Groups, RepeatedLinkGivesTheParsedOutboundUnderEachTag) {
  const std::string ws =
      "vless://11111111-2222-4333-8444-555555555555@h.example:443?type=ws&security=tls&path=%2Fws";
  Model m;
  m.Nodes = {node("a", ws), node("twin", ws), node("bad", kBad), node("b", kLinkB)};
  Group g = manual("G", {"a", "twin", "bad", "b"}, "random");
  builder b(m);
  // Through a proxy, then without one, then through another: the later
  // emissions reuse the first and must not keep its proxy.
  struct {
    std::string prefix, proxy;
  } passes[] = {{"p_", "socks_1"}, {"q_", ""}, {"r_", "socks_2"}};
  for (const auto& p : passes) ASSERT_TRUE(b.emitGroup(g, p.prefix, "bal_" + p.prefix, p.proxy));
  ASSERT_EQ(b.outbounds.size(), 9u);
  const std::pair<std::string, std::string> members[] = {{"a", ws}, {"twin", ws}, {"b", kLinkB}};
  size_t i = 0;
  for (const auto& p : passes) {
    for (const auto& [name, uri] : members) {
      auto want = ParseShareLink(uri, p.prefix + name);
      ASSERT_TRUE(want.has_value());
      withMark(*want);
      if (!p.proxy.empty()) (*want)["streamSettings"]["sockopt"]["dialerProxy"] = p.proxy;
      EXPECT_EQ(b.outbounds[i++], *want) << p.prefix << name;
    }
  }

  // A link that failed in a group still fails a rule that names its node.
  m.Groups = {g};
  m.Rules = {rule("group:G"), rule("node:bad")};
  auto r = buildConfigInternal(m, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "node \"bad\": unsupported scheme: bogus://x");
}

TEST(Standalone, OneOutboundPerTagInOrderOfFirstMention) {
  Model m;
  m.Nodes = {node("x", ""), node("x", kLinkA),   node("y", kLinkB, "sub", false, true),
             node("a b"),   node("a-b", kLinkB), node("none", "")};
  m.Groups = {manual("x", {})};
  m.Rules = {rule("node:y", false), rule("node:x"), rule(" node:x "), rule("node:a b"), rule("group:x")};
  Chain c;
  c.Name = "c";
  c.Hops = {"node:x", "node:a-b", "direct"};
  m.Chains = {c};
  m.Globals.KillSwitch = "open";
  Json d = build(m);
  // Chain layer outbounds follow the standalone ones.
  EXPECT_EQ(emitted(d),
            (Names{"node_y", "node_x", "node_a-b", "c_c_L1_x", "socks_c_L1", "c_c_L2_a-b", "socks_c_L2"}));
  // x takes the first node named x that has a link; "a b" wins node_a-b.
  EXPECT_EQ(d["outbounds"][3]["settings"]["servers"][0]["address"], "10.0.0.1");
  EXPECT_EQ(d["outbounds"][3]["streamSettings"], (Json{{"sockopt", {{"mark", 255}}}}));
  EXPECT_EQ(d["outbounds"][4]["settings"]["servers"][0]["address"], "10.0.0.1");
  // A rule to a node without a link would name an outbound that does not
  // exist: the generation is refused instead.
  m.Rules.push_back(rule("node:none"));
  auto refused = buildConfigInternal(m, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "rule \"order-0\": target \"node:none\": node \"none\" has no share link");
}

TEST(Standalone, BadLinkFailsTheGeneration) {
  Model m;
  m.Nodes = {node("ok", kLinkA), node("b\"ad", kBad)};
  // The rule naming the bad node is disabled and still fails the build, since disabled rules get
  // standalone outbounds too. The message escapes the quote inside the node name.
  m.Rules = {rule("node:ok"), rule("node:b\"ad", false)};
  auto r = buildConfigInternal(m, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "node \"b\\\"ad\": unsupported scheme: bogus://x");

  // A chain hop names the node too.
  Model viaChain;
  viaChain.Nodes = {node("n", kBad)};
  Chain c;
  c.Name = "c";
  c.Hops = {"node:n"};
  viaChain.Chains = {c};
  r = buildConfigInternal(viaChain, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "node \"n\": unsupported scheme: bogus://x");
}

// Selectors match by prefix: hk's "g_hk_" would also take hk_fast's members.
// Only the group whose prefix catches another group's tags lists its own.
TEST(Groups, PrefixClashListsOwnMembers) {
  Model m;
  m.Nodes = {node("a", kLinkA), node("b", kLinkB), node("c", kLinkA), node("d", kLinkB)};
  m.Groups = {manual("hk", {"a", "b"}), manual("hk_fast", {"c", "d"}), manual("jp", {"a", "b"})};
  m.Rules = {rule("group:hk")};
  Json d = build(m);
  const Json& bal = d["routing"]["balancers"];
  ASSERT_EQ(bal.size(), 3u);
  EXPECT_EQ(bal[0]["selector"], Json::array({"g_hk_a", "g_hk_b"}));
  EXPECT_EQ(bal[1]["selector"], Json::array({"g_hk_fast_"}));
  EXPECT_EQ(bal[2]["selector"], Json::array({"g_jp_"}));
  EXPECT_EQ(d["observatory"]["subjectSelector"], Json::array({"g_hk_a", "g_hk_b", "g_hk_fast_", "g_jp_"}));

  // A one-member group gets no balancer, but its member's tag still clashes;
  // without any clash the document is as before.
  m.Groups = {manual("hk", {"a", "b"}), manual("hk_x", {"c"})};
  d = build(m);
  EXPECT_EQ(d["routing"]["balancers"][0]["selector"], Json::array({"g_hk_a", "g_hk_b"}));
  m.Groups = {manual("hk", {"a", "b"}), manual("hkfast", {"c", "d"})};
  d = build(m);
  EXPECT_EQ(d["routing"]["balancers"][0]["selector"], Json::array({"g_hk_"}));
  EXPECT_EQ(d["observatory"]["subjectSelector"], Json::array({"g_hk_", "g_hkfast_"}));

  // A member of the group with the shorter prefix can be caught too: hk's
  // "fast_1" is "g_hk_fast_1", which hk_fast's "g_hk_fast_" takes.
  m.Nodes.push_back(node("fast_1", kLinkB));
  m.Groups = {manual("hk", {"fast_1", "a"}), manual("hk_fast", {"c", "d"})};
  d = build(m);
  EXPECT_EQ(d["routing"]["balancers"][0]["selector"], Json::array({"g_hk_fast_1", "g_hk_a"}));
  EXPECT_EQ(d["routing"]["balancers"][1]["selector"], Json::array({"g_hk_fast_c", "g_hk_fast_d"}));
}

// Two groups of one name share a prefix but not their members: each one's
// balancer and observatory subjects are its own.
TEST(Groups, PrefixClashWithARepeatedGroupName) {
  Model m;
  m.Nodes = {node("a1", kLinkA), node("a2", kLinkB), node("b1", kLinkA), node("b2", kLinkB),
             node("c1", kLinkA)};
  m.Groups = {manual("hk", {"a1", "a2"}), manual("hk", {"b1", "b2"}), manual("hk_fast", {"c1"})};
  m.Groups[1].Strategy = "failover";
  Json d = build(m);
  const Json& bal = d["routing"]["balancers"];
  // hk_fast has one member and so no balancer, which leaves two. Its tag g_hk_fast_c is still
  // caught by g_hk_.
  ASSERT_EQ(bal.size(), 2u);
  EXPECT_EQ(bal[0]["selector"], Json::array({"g_hk_a1", "g_hk_a2"}));
  EXPECT_EQ(bal[1]["selector"], Json::array({"g_hk_b1", "g_hk_b2"}));
  EXPECT_EQ(d["observatory"]["subjectSelector"], Json::array({"g_hk_a1", "g_hk_a2", "g_hk_b1", "g_hk_b2"}));
}

}  // namespace
}  // namespace tovrask
