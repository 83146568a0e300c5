// Nodes the document leaves out: what the core would refuse, links that do
// not parse, and hysteria behind another hop; the warnings that say so,
// alike for the tree and the written document.
#include <gtest/gtest.h>

#include "generator/builder.h"
#include "generator/generator.h"
#include "platform/json.h"
#include "support/model_fixtures.h"

namespace tovrask {
namespace {

using namespace fixtures;
using Names = std::vector<std::string>;

constexpr const char* kH2 = "vless://id@10.0.0.9:443?type=h2&security=tls";
constexpr const char* kInsecure = "trojan://pw@10.0.0.8:443?allowInsecure=1";
constexpr const char* kHy = "hysteria2://pw@10.0.0.7:443?sni=hy.example";

Rule rule(std::string target) {
  Rule r;
  r.Target = std::move(target);
  return r;
}

Chain chain(std::string name, StringList hops) {
  Chain c;
  c.Name = std::move(name);
  c.Hops.assign(hops.begin(), hops.end());
  return c;
}

// The tree's document and warnings, checked against the written document's.
struct Built {
  Json doc;
  GenWarnings warnings;
};
Built build(Model m) {
  m.Globals.KillSwitch = "open";
  auto tree = buildConfigInternal(m, false);
  auto written = buildDocumentInternal(m, false);
  EXPECT_TRUE(tree.has_value() && written.has_value()) << (tree ? "" : tree.error().message);
  if (!tree || !written) return {};
  EXPECT_EQ(written->text(), jsonDump(tree->doc));
  EXPECT_EQ(written->warnings(), tree->warnings);
  return {tree->doc, tree->warnings};
}

std::string failure(Model m) {
  auto tree = buildConfigInternal(m, false);
  auto written = buildDocumentInternal(m, false);
  EXPECT_FALSE(tree.has_value() || written.has_value());
  if (tree || written) return "";
  EXPECT_EQ(written.error().message, tree.error().message);
  return tree.error().message;
}

TEST(LeftOut, GroupMembersWithoutAnOutboundAreLeftOutOnceEach) {
  Model m;
  m.Nodes = {node("a", kLinkA), node("old h2", kH2), node("ins", kInsecure),
             node("bad", kBad), node("none", ""),    node("b", kLinkB)};
  m.Groups = {manual("G", {"a", "old h2", "ins", "bad", "none"}), manual("H", {"old h2", "b", "a"})};
  m.Rules = {rule("group:G"), rule("group:H")};
  Built d = build(m);
  EXPECT_EQ(tags(d.doc["outbounds"]), (Names{"direct", "block", "g_G_a", "g_H_b", "g_H_a"}));
  // G is left with one member: no balancer.
  EXPECT_EQ(d.doc["routing"]["rules"][0]["outboundTag"], "g_G_a");
  EXPECT_EQ(d.doc["routing"]["rules"][1]["balancerTag"], "g_H");
  EXPECT_EQ(d.doc["routing"]["balancers"][0]["selector"], Json::array({"g_H_"}));
  EXPECT_EQ(d.warnings, (GenWarnings{
                            R"(node "old h2": transport h2 was removed from the core; left out)",
                            R"(node "ins": insecure TLS without a pin; left out)",
                            R"(node "bad": unsupported scheme: bogus://x; left out)",
                            R"(node "none": no share link; left out)",
                        }));

  // Every member left out: the group goes direct, as a group without members.
  Model all;
  all.Nodes = {node("old", kH2)};
  all.Groups = {manual("G", {"old"})};
  all.Rules = {rule("group:G")};
  Built d2 = build(all);
  EXPECT_EQ(tags(d2.doc["outbounds"]), (Names{"direct", "block"}));
  EXPECT_EQ(d2.doc["routing"]["rules"][0]["outboundTag"], "direct");
  EXPECT_EQ(d2.warnings.size(), 1u);

  // The lines of a links file are named as their nodes.
  auto links = BuildConfigFromLinks({kH2, kLinkA});
  ASSERT_TRUE(links.has_value());
  EXPECT_EQ(links->warnings,
            (GenWarnings{R"(node "node1": transport h2 was removed from the core; left out)"}));
  EXPECT_EQ(tags(links->doc["outbounds"]), (Names{"direct", "block", "g_main_node2"}));
}

TEST(LeftOut, NamedDirectlyItFailsTheGeneration) {
  // A rule or a chain hop that names the node has nothing to reach it by.
  Model m;
  m.Nodes = {node("old", kH2)};
  m.Rules = {rule("node:old")};
  EXPECT_EQ(failure(m), R"(node "old": transport h2 was removed from the core)");

  Model hop;
  hop.Nodes = {node("a"), node("ins", kInsecure)};
  hop.Chains = {chain("c", {"node:a", "node:ins"})};
  EXPECT_EQ(failure(hop), R"(node "ins": insecure TLS without a pin)");
}

TEST(LeftOut, HysteriaRunsWhereANodeDoesAndIsAChainsFirstHopOnly) {
  Model m;
  m.Nodes = {node("hy", kHy), node("a", kLinkA), node("b", kLinkB)};
  m.Groups = {manual("G", {"hy", "b"})};
  m.Rules = {rule("group:G"), rule("node:hy")};
  m.Chains = {chain("first", {"node:hy", "node:a"}), chain("later", {"node:a", "group:G"})};
  Built d = build(m);
  EXPECT_EQ(tags(d.doc["outbounds"]),
            (Names{"direct", "block", "g_G_hy", "g_G_b", "node_hy", "node_a", "c_first_L1_hy",
                   "socks_first_L1", "c_first_L2_a", "c_later_L1_a", "socks_later_L1", "c_later_L2_b"}));
  // A balanced, observed group member and a rule's target, marked (the
  // chains' rules come before the user's).
  EXPECT_EQ(d.doc["routing"]["rules"][2]["balancerTag"], "g_G");
  EXPECT_EQ(d.doc["routing"]["rules"][3]["outboundTag"], "node_hy");
  EXPECT_EQ(d.doc["observatory"]["subjectSelector"], Json::array({"g_G_"}));
  const Json& hy = byTag(d.doc["outbounds"], "node_hy");
  EXPECT_EQ(hy["protocol"], "hysteria");
  EXPECT_EQ(hy["streamSettings"]["sockopt"], (Json{{"mark", 255}}));
  EXPECT_EQ(byTag(d.doc["outbounds"], "c_first_L1_hy")["streamSettings"]["sockopt"], (Json{{"mark", 255}}));
  // Behind another hop it is refused: the chain's group layer goes on without it.
  EXPECT_EQ(
      d.warnings,
      (GenWarnings{
          R"(node "hy": chain "later" hop "group:G": a hysteria node can only be a chain's first hop; left out)"}));
  EXPECT_EQ(d.doc["routing"]["rules"][1], (Json{{"type", "field"},
                                                {"inboundTag", Json::array({"in_later_L1"})},
                                                {"outboundTag", "c_later_L1_a"}}));

  Model hop;
  hop.Nodes = {node("a"), node("hy", kHy)};
  hop.Chains = {chain("c", {"node:a", "node:hy"})};
  EXPECT_EQ(failure(hop), R"(chain "c" hop "node:hy": a hysteria node can only be a chain's first hop)");

  // Met first behind a hop, the link is still emitted whole where it can run.
  builder b(m);
  ASSERT_TRUE(b.emitGroup(m.Groups[0], "c_x_L2_", "bal_x_L2", "socks_x_L1"));
  ASSERT_TRUE(b.emitGroup(m.Groups[0], "g_G_", "g_G", ""));
  EXPECT_EQ(tags(b.outbounds), (Names{"c_x_L2_b", "g_G_hy", "g_G_b"}));
  EXPECT_EQ(b.outbounds[1]["protocol"], "hysteria");
  EXPECT_EQ(b.outbounds[1]["tag"], "g_G_hy");
}

TEST(LeftOut, XhttpDownloadConnectionIsMarked) {
  // Unmarked, the second connection would be diverted into the proxy again.
  Model m;
  m.Nodes = {node("x",
                  "vless://id@10.0.0.6:443?type=xhttp&security=tls&extra="
                  "%7B%22downloadSettings%22%3A%7B%22address%22%3A%22d.example%22%2C%22sockopt%22%3A%7B%22"
                  "interface%22%3A%22wan%22%7D%7D%7D")};
  m.Groups = {manual("G", {"x"})};
  Built d = build(m);
  EXPECT_EQ(d.doc["outbounds"][2]["streamSettings"]["xhttpSettings"]["extra"]["downloadSettings"],
            (Json{{"address", "d.example"}, {"sockopt", {{"mark", 255}}}}));
  EXPECT_TRUE(d.warnings.empty());
}

}  // namespace
}  // namespace tovrask
