// The statistics document from gathered values.
#include <gtest/gtest.h>

#include "report/report.h"
#include "support/model_fixtures.h"

namespace tovrask {
namespace {

using fixtures::manual;
using fixtures::node;
using Counts = std::map<std::string, nftCount>;

// Checks the parts of the statistics document and then the document as a whole. stCounterStats
// sorts firewall counters into rules and inbounds by the prefix of their names, stClients orders
// the addresses, and stStatsDocument joins the core's traffic figures to the model's nodes by tag.
TEST(StCounterStats, PrefixesSplitAndSorted) {
  auto [rules, inbounds] = stCounterStats(Counts{{"c_rule_block_ads", {5, 100}},
                                                 {"c_in_lan", {1, 2}},
                                                 {"other", {9, 9}},
                                                 {"c_rule_", {0, 0}},
                                                 {"c_rule_a", {3, 4}},
                                                 {"c_in", {7, 7}}});
  ASSERT_EQ(rules.size(), 3u);
  // A bare prefix counts as a rule with an empty name and sorts first. "c_in" lacks the final
  // underscore, so it is no inbound.
  EXPECT_EQ((std::tuple{rules[0].Counter, rules[0].Name}),
            (std::tuple{std::string("c_rule_"), std::string()}));
  EXPECT_EQ((std::tuple{rules[1].Counter, rules[1].Name, rules[1].Packets, rules[1].Bytes}),
            (std::tuple{std::string("c_rule_a"), std::string("a"), int64_t{3}, int64_t{4}}));
  EXPECT_EQ(rules[2].Name, "block_ads");
  ASSERT_EQ(inbounds.size(), 1u);
  EXPECT_EQ((std::tuple{inbounds[0].Name, inbounds[0].Counter}),
            (std::tuple{std::string("lan"), std::string("c_in_lan")}));
}

TEST(StClients, LargestFirst) {
  auto list = stClients(Counts{{"10.0.0.1", {1, 10}}, {"10.0.0.2", {2, 300}}, {"10.0.0.3", {3, 20}}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["ip"], "10.0.0.2");
  EXPECT_EQ(list[1]["ip"], "10.0.0.3");
  EXPECT_EQ(list[2]["ip"], "10.0.0.1");
  EXPECT_EQ(jsonDump(list[0], JsonStyle::Compact), R"({"bytes":300,"ip":"10.0.0.2","packets":2})");
}

TEST(StStatsDocument, NodesNamedByTag) {
  Model m;
  m.Nodes = {node("alpha"), node("beta")};
  m.Groups = {manual("eu", {"alpha"})};
  obsInfo info;
  info.Reachable = true;
  info.APIPort = 12000;
  // "direct" belongs to no node and is still reported, without a name. Entries come out by tag,
  // not by total: 7, 30, 5.
  info.Stats = {{"node_beta", {0, 5}}, {"g_eu_alpha", {10, 20}}, {"direct", {7, 0}}};
  std::string doc = stStatsDocument(m, info, {}, {}, {});
  // Parsing sorts the keys, so these checks cover values only; the order of fields is checked on
  // the raw text.
  auto j = Json::parse(doc);
  ASSERT_EQ(j["nodes"].size(), 3u);
  EXPECT_EQ(j["nodes"][0].dump(), R"({"downlink":0,"tag":"direct","total":7,"uplink":7})");
  EXPECT_EQ(j["nodes"][2].dump(), R"({"downlink":5,"name":"beta","tag":"node_beta","total":5,"uplink":0})");
  // Field order as written (the parsed form above sorts keys; the text keeps them).
  EXPECT_NE(doc.find("\"tag\": \"g_eu_alpha\",\n      \"name\": \"alpha\",\n      \"group\": \"eu\",\n"
                     "      \"uplink\": 10,\n      \"downlink\": 20,\n      \"total\": 30"),
            std::string::npos)
      << doc;
  EXPECT_EQ((std::tuple{j["api"].get<bool>(), j["api_port"].get<int>()}), (std::tuple{true, 12000}));
}

TEST(StStatsDocument, EmptyIsComplete) {
  obsInfo info;
  // Empty lists are written out as [], and the port shows its default though nothing was reached.
  EXPECT_EQ(stStatsDocument(Model{}, info, {}, {}, {}),
            "{\n  \"api\": false,\n  \"api_port\": 10853,\n  \"clients\": [],\n  \"clients6\": [],\n"
            "  \"inbounds\": [],\n  \"nodes\": [],\n  \"rules\": []\n}");
}

}  // namespace
}  // namespace tovrask
