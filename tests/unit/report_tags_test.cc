// Outbound tags of nodes for the nodes and stats reports.
#include <gtest/gtest.h>

#include "report/report.h"
#include "support/model_fixtures.h"

namespace tovrask {
namespace {

using fixtures::manual;
using fixtures::node;
using Map = std::map<std::string, std::string>;

// Checks the mapping between nodes and outbound tags in both directions. stNodeTags picks one tag
// per node for the nodes report, and stTagIndex leads from each possible tag back to its node and
// group. bySub and ruleTo build the groups and rules that the models need.
Group bySub(std::string name, std::string sub) {
  Group g;
  g.Name = std::move(name);
  g.Subscription = std::move(sub);
  return g;
}

Rule ruleTo(std::string target) {
  Rule r;
  r.Target = std::move(target);
  return r;
}

TEST(StNodeTags, FirstGroupThenNamedNodes) {
  Model m;
  m.Nodes = {node("alpha"), node("DE #1", fixtures::kLinkB, "prov"),           node("beta"), node("lone"),
             node("hop"),   node("gone", fixtures::kLinkA, "prov", true, true)};
  // "alpha" is in two groups and takes the tag of the first. "beta" is also named by a rule, but
  // its group comes before that.
  m.Groups = {manual("A", {"alpha"}), manual("B", {"alpha", "beta"}), bySub("eu", "prov")};
  m.Rules = {ruleTo("node:beta"), ruleTo("node: lone"), ruleTo("group:A"), ruleTo("Node:lone")};
  // A chain hop names a node just as a rule does, hence node_hop.
  m.Chains = {Chain{"c", {"node:hop", "group:B"}}};
  EXPECT_EQ(
      stNodeTags(m),
      (Map{{"alpha", "g_A_alpha"}, {"beta", "g_B_beta"}, {"DE #1", "g_eu_DE--1"}, {"hop", "node_hop"}}));
  // "node: lone" names " lone" and Node: is no node kind: lone has no tag.
}

TEST(StTagIndex, MembersAndEveryNode) {
  Model m;
  m.Nodes = {node("alpha"), node("beta"), node("a.b")};
  m.Groups = {manual("eu", {"alpha"}), manual("us", {"alpha"})};
  auto [toNode, toGroup] = stTagIndex(m);
  // Tags replace characters, so "a.b" is found under node_a-b.
  EXPECT_EQ(toNode, (Map{{"g_eu_alpha", "alpha"},
                         {"g_us_alpha", "alpha"},
                         {"node_alpha", "alpha"},
                         {"node_beta", "beta"},
                         {"node_a-b", "a.b"}}));
  EXPECT_EQ(toGroup, (Map{{"g_eu_alpha", "eu"}, {"g_us_alpha", "us"}}));
}

}  // namespace
}  // namespace tovrask
