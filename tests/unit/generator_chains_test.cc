// Chains: layers, the SOCKS loops between them, ports and the chain's exit tag.
#include <gtest/gtest.h>

#include "generator/builder.h"
#include "generator/generator.h"
#include "platform/json.h"
#include "sharelink/sharelink.h"
#include "support/model_fixtures.h"

namespace tovrask {
namespace {

using namespace fixtures;

using Names = std::vector<std::string>;

// Hop order is layer order: the first hop becomes L1, and the last one decides the exit tag.
Chain chain(std::string name, StringList hops) {
  Chain c;
  c.Name = std::move(name);
  c.Hops.assign(hops.begin(), hops.end());
  return c;
}

// No match conditions are set, so the generated rule holds just the network "tcp,udp" and the
// target.
Rule rule(std::string target) {
  Rule r;
  r.Target = std::move(target);
  return r;
}

Json build(Model m) {
  m.Globals.KillSwitch = "open";
  auto r = buildConfigInternal(m, false);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? r->doc : Json();
}

// A null section gives an empty list. An object without a tag shows as "?", so it still takes its
// place in the comparison.
Names tags(const Json& list) {
  Names out;
  if (list.is_null()) return out;
  for (const auto& o : list) out.push_back(o.value("tag", std::string("?")));
  return out;
}

TEST(Chains, OneNodeHop) {
  Model m;
  m.Nodes = {node("a")};
  builder b(m);
  auto exit = b.emitChain(chain("c", {"node:a"}));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, "c_c_L1_a");
  ASSERT_EQ(b.outbounds.size(), 1u);
  EXPECT_EQ(b.outbounds[0]["tag"], "c_c_L1_a");
  EXPECT_EQ(b.outbounds[0]["streamSettings"], (Json{{"sockopt", {{"mark", 255}}}}));
  EXPECT_FALSE(b.outbounds[0].contains("proxySettings"));
  // The counter still holds its first port, because a SOCKS loop is made only between two layers.
  EXPECT_EQ(b.socksPort, 10001);
  EXPECT_TRUE(b.inbounds.empty());
  EXPECT_TRUE(b.rules.empty());
}

TEST(Chains, TwoNodeHopsJoinedBySocksLoop) {
  Model m;
  m.Nodes = {node("A", kLinkA), node("B", kLinkB)};
  m.Chains = {chain("c", {"node:A", "node:B"})};
  Json d = build(m);
  EXPECT_EQ(tags(d["outbounds"]),
            (Names{"direct", "block", "node_A", "node_B", "c_c_L1_A", "socks_c_L1", "c_c_L2_B"}));
  EXPECT_EQ(d["inbounds"], Json::array({Json{{"tag", "in_c_L1"},
                                             {"protocol", "socks"},
                                             {"listen", "127.0.0.1"},
                                             {"port", 10001},
                                             {"settings", {{"auth", "noauth"}, {"udp", true}}}}}));
  EXPECT_EQ(d["outbounds"][5],
            (Json{{"tag", "socks_c_L1"},
                  {"protocol", "socks"},
                  {"settings", {{"servers", Json::array({Json{{"address", "127.0.0.1"}, {"port", 10001}}})}}},
                  {"streamSettings", {{"sockopt", {{"mark", 255}}}}}}));
  EXPECT_EQ(d["routing"]["rules"],
            Json::array({Json{
                {"type", "field"}, {"inboundTag", Json::array({"in_c_L1"})}, {"outboundTag", "c_c_L1_A"}}}));
  EXPECT_EQ(d["outbounds"][4]["streamSettings"], (Json{{"sockopt", {{"mark", 255}}}}));
  EXPECT_EQ(d["outbounds"][6]["streamSettings"],
            (Json{{"sockopt", {{"dialerProxy", "socks_c_L1"}, {"mark", 255}}}}));
  EXPECT_FALSE(d["outbounds"][6].contains("proxySettings"));
  EXPECT_EQ(d["outbounds"][6]["settings"]["servers"][0]["address"], "10.0.0.2");
}

// A later layer keeps its own transport and security: the outbound is the
// link's, marked, with only the dialer added (the xhttp download
// connection too, or it would leave the router straight for the server).
TEST(Chains, LaterLayerKeepsItsTransport) {
  const std::string links[] = {
      "vless://"
      "11111111-2222-4333-8444-555555555555@w.example:443?type=ws&security=tls&path=%2Fws&sni=w.example",
      "vless://11111111-2222-4333-8444-555555555555@r.example:443?type=grpc&serviceName=g&security=reality"
      "&pbk=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&sni=r.example&fp=chrome",
      "vless://11111111-2222-4333-8444-555555555555@x.example:443?type=xhttp&security=tls&extra="
      "%7B%22downloadSettings%22%3A%7B%22address%22%3A%22d.example%22%7D%7D",
  };
  for (bool asText : {false, true}) {
    for (const std::string& link : links) {
      Model m;
      m.Globals.KillSwitch = "open";
      m.Nodes = {node("A", kLinkA), node("B", link)};
      m.Chains = {chain("c", {"node:A", "node:B"})};
      Json d;
      if (asText) {
        auto doc = buildDocumentInternal(m, false);
        ASSERT_TRUE(doc.has_value()) << doc.error().message;
        d = Json::parse(doc->text());
      } else {
        d = build(m);
      }
      auto want = ParseShareLink(link, "c_c_L2_B");
      ASSERT_TRUE(want.has_value()) << link;
      withMark(*want);
      Json& ss = (*want)["streamSettings"];
      ss["sockopt"]["dialerProxy"] = "socks_c_L1";
      if (ss.contains("xhttpSettings")) {
        ss["xhttpSettings"]["extra"]["downloadSettings"]["sockopt"] = {{"dialerProxy", "socks_c_L1"},
                                                                       {"mark", 255}};
      }
      EXPECT_EQ(byTag(d["outbounds"], "c_c_L2_B"), *want) << link << " text " << asText;
      EXPECT_NE(ss.value("network", ""), "") << link;
      EXPECT_EQ(byTag(d["outbounds"], "c_c_L1_A")["streamSettings"], (Json{{"sockopt", {{"mark", 255}}}}));
    }
  }
}

TEST(Chains, GroupLayerInTheMiddle) {
  Model m;
  m.Nodes = {node("A"), node("g1"), node("g2", kLinkB), node("Z")};
  m.Groups = {manual("G", {"g1", "g2"})};
  m.Chains = {chain("c", {"node:A", "group:G", "node:Z"})};
  Json d = build(m);
  for (const char* t : {"c_c_L2_g1", "c_c_L2_g2"}) {
    EXPECT_EQ(byTag(d["outbounds"], t)["streamSettings"]["sockopt"]["dialerProxy"], "socks_c_L1") << t;
  }
  EXPECT_EQ(byTag(d["outbounds"], "c_c_L3_Z")["streamSettings"]["sockopt"]["dialerProxy"], "socks_c_L2");
  EXPECT_EQ(byTag(d["routing"]["balancers"], "bal_c_L2"), (Json{{"tag", "bal_c_L2"},
                                                                {"selector", Json::array({"c_c_L2_"})},
                                                                {"strategy", {{"type", "leastPing"}}},
                                                                {"fallbackTag", "block"}}));
  // The plain group's balancer comes first.
  EXPECT_EQ(tags(d["routing"]["balancers"]), (Names{"g_G", "bal_c_L2"}));
  const Json& rules = d["routing"]["rules"];
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["outboundTag"], "c_c_L1_A");
  EXPECT_EQ(rules[1],
            (Json{{"type", "field"}, {"inboundTag", Json::array({"in_c_L2"})}, {"balancerTag", "bal_c_L2"}}));
  EXPECT_EQ(d["observatory"]["subjectSelector"], Json::array({"g_G_", "c_c_L2_"}));
}

TEST(Chains, PortsInModelOrderWhateverTheHops) {
  Model m;
  m.Chains = {chain("empty", {}), chain("one", {"direct", "block", "chain:x"}),
              chain("two", {"nothing:a", "node:none"})};
  // The builder alone: generation refuses all but the "direct" hops before
  // it builds (genTargetProblems).
  builder b(m);
  ASSERT_TRUE(b.buildChains().has_value());
  std::vector<int> ports;
  for (const auto& in : b.inbounds) ports.push_back(in["port"]);
  EXPECT_EQ(ports, (std::vector<int>{10001, 10002, 10003}));
  EXPECT_EQ(tags(b.inbounds), (Names{"in_one_L1", "in_one_L2", "in_two_L1"}));
  // Layers of other kinds, or naming nothing, go straight out.
  EXPECT_EQ(tags(b.outbounds), (Names{"socks_one_L1", "socks_one_L2", "socks_two_L1"}));
  for (const auto& r : b.rules) EXPECT_EQ(r["outboundTag"], "direct") << r.dump();
}

// Both the space and the dot become dashes, so "my chain." turns into my-chain-. The hop still
// finds its node by the unchanged name "n 1"; only the tags are rewritten.
TEST(Chains, NameIsSanitizedInEveryTag) {
  Model m;
  m.Nodes = {node("n 1"), node("n2", kLinkB)};
  m.Chains = {chain("my chain.", {"node:n 1", "node:n2"})};
  Json d = build(m);
  EXPECT_EQ(tags(d["inbounds"]), (Names{"in_my-chain-_L1"}));
  EXPECT_EQ(tags(d["outbounds"]), (Names{"direct", "block", "node_n-1", "node_n2", "c_my-chain-_L1_n-1",
                                         "socks_my-chain-_L1", "c_my-chain-_L2_n2"}));
  EXPECT_EQ(d["routing"]["rules"][0]["inboundTag"], Json::array({"in_my-chain-_L1"}));
}

// A balancer is the exit only when at least two distinct usable members remain and the strategy is
// not "single". One remaining member is named directly, and none gives "direct".
TEST(Chains, ChainTargetFollowsTheLastLayer) {
  struct {
    std::string what;
    std::vector<Node> nodes;
    StringList members;
    std::string strategy;
    std::string wantKey, wantTag;
  } cases[] = {
      {"two members", {node("a"), node("b", kLinkB)}, {"a", "b"}, "leastping", "balancerTag", "bal_c_L2"},
      {"single strategy", {node("a"), node("b", kLinkB)}, {"a", "b"}, "single", "outboundTag", "c_c_L2_a"},
      // The layer only received the member whose link parses.
      {"one member link bad",
       {node("a", kBad), node("b", kLinkB)},
       {"a", "b"},
       "leastping",
       "outboundTag",
       "c_c_L2_b"},
      {"member listed twice", {node("a")}, {"a", "a"}, "leastping", "outboundTag", "c_c_L2_a"},
      {"no usable member", {node("a", kBad)}, {"a"}, "leastping", "outboundTag", "direct"},
  };
  for (const auto& c : cases) {
    Model m;
    m.Nodes = c.nodes;
    // This node forms L1, which puts the group under test in L2.
    m.Nodes.push_back(node("first"));
    m.Groups = {manual("G", c.members, c.strategy)};
    m.Chains = {chain("c", {"node:first", "group:G"})};
    m.Rules = {rule("chain:c")};
    Json d = build(m);
    // The rule of the SOCKS loop comes earlier, and with no kill rule the user rule is last.
    const Json& r = d["routing"]["rules"].back();
    EXPECT_EQ(r, (Json{{"type", "field"}, {"network", "tcp,udp"}, {c.wantKey, c.wantTag}})) << c.what;
    // For a single member, this also checks that the outbound named by the rule was emitted.
    // "direct" is a fixed outbound, and a balancerTag does not name an outbound.
    if (c.wantTag != "direct" && c.wantKey == "outboundTag") {
      EXPECT_EQ(byTag(d["outbounds"], c.wantTag)["tag"], c.wantTag) << c.what;
    }
  }
}

TEST(Chains, ChainTargetEdgeCases) {
  Model m;
  m.Nodes = {node("a"), node("b", kLinkB)};
  // The first chain of a name is the one a target means.
  m.Chains = {chain("c", {"node:a"}), chain("c", {"node:b"}), chain("empty", {})};
  m.Rules = {rule("chain:c"), rule("chain:empty")};
  Json d = build(m);
  const Json& rules = d["routing"]["rules"];
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["outboundTag"], "c_c_L1_a");
  EXPECT_EQ(rules[1]["outboundTag"], "direct");
}

// Here emitChain is not called, so the tag has to be worked out from the Model alone. Only the
// last hop matters: after node:a, a node with an empty link still gives "direct".
TEST(Chains, ExitTagFromTheModelBeforeEmission) {
  Model m;
  m.Nodes = {node("a"), node("b", kLinkB), node("nolink", "")};
  m.Groups = {manual("G", {"a", "b"}), manual("S", {"a", "b"}, "single"), manual("E", {})};
  struct {
    StringList hops;
    std::string want;
  } cases[] = {
      {{}, "direct"},
      {{"node:a"}, "c_x-y_L1_a"},
      {{"node:a", "node:nolink"}, "direct"},
      {{"direct", "group:G"}, "bal_x-y_L2"},
      {{"group:S"}, "c_x-y_L1_a"},
      {{"group:E"}, "direct"},
      {{"group:missing"}, "direct"},
      {{"block"}, "direct"},
  };
  for (const auto& c : cases) {
    // A new builder for each case keeps state from one case out of the next.
    builder b(m);
    EXPECT_EQ(b.chainExitTag(chain("x y", c.hops)), c.want) << "hops " << testing::PrintToString(c.hops);
  }
}

// The hop is found despite its surrounding spaces, but the message quotes it as written, with the
// quote in the chain name escaped. A bad node hop fails the whole chain, whereas a bad group
// member is left out.
TEST(Chains, NodeHopThatDoesNotParse) {
  Model m;
  m.Nodes = {node("ok"), node("n", kBad)};
  builder b(m);
  auto r = b.emitChain(chain("c\"1", {"node:ok", " node:n "}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "chain \"c\\\"1\" hop \" node:n \": unsupported scheme: bogus://x");
}

}  // namespace
}  // namespace tovrask
