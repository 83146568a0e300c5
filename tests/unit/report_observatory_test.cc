// Readers of the xray API output and of run.json.
#include <gtest/gtest.h>

#include "report/observatory.h"

namespace tovrask {
namespace {

using Stats = std::map<std::string, obsTraffic>;

// Checks the parsers that take the core's API answers and the text of run.json. The two that read
// API answers return an optional, so an unusable answer stays distinct from one that reports
// nothing. The two that read run.json have no error to give: they fall back to a default port or
// to an empty list.
TEST(ObsParseStats, Table) {
  struct Case {
    const char* out;
    std::optional<Stats> want;
  };
  // A counter name must split at ">>>" into exactly four parts: outbound, the tag, a third part
  // that is not compared, and the direction. So "d" gets its downlink of 3 from a name with "x" in
  // third place, and its uplink is 2, the later value, not the sum 3.
  const Case cases[] = {
      {R"({"stat":[{"name":"outbound>>>g_eu_n1>>>traffic>>>uplink","value":10},
                   {"name":"outbound>>>g_eu_n1>>>traffic>>>downlink","value":20}]})",
       Stats{{"g_eu_n1", {10, 20}}}},
      // Other first parts, and names of other shapes, are ignored; a tag with
      // another direction only is present with zeros; a later value replaces.
      {R"({"stat":[{"name":"inbound>>>api>>>traffic>>>uplink","value":1},
                   {"name":"user>>>u>>>traffic>>>uplink","value":1},
                   {"name":"outbound>>>short>>>uplink","value":1},
                   {"name":"outbound>>>a>>>traffic>>>uplink>>>x","value":1},
                   {"name":"outbound>>>odd>>>traffic>>>sideways","value":9},
                   {"name":"outbound>>>d>>>traffic>>>uplink","value":1},
                   {"name":"outbound>>>d>>>traffic>>>uplink","value":2},
                   {"name":"outbound>>>d>>>x>>>downlink","value":3}],
         "other":"ignored"})",
       Stats{{"d", {2, 3}}, {"odd", {0, 0}}}},
      {R"({})", Stats{}},
      {R"({"stat":null})", Stats{}},
      {R"({"stat":[{"name":"outbound>>>a>>>traffic>>>uplink"}]})", Stats{{"a", {0, 0}}}},
      // Shapes that do not decode: the whole answer is unusable.
      {R"({"stat":[{"name":"outbound>>>a>>>traffic>>>uplink","value":"10"}]})", std::nullopt},
      {R"({"stat":[{"name":"outbound>>>a>>>traffic>>>uplink","value":1.5}]})", std::nullopt},
      {R"({"stat":[{"name":7,"value":1}]})", std::nullopt},
      {R"({"stat":{}})", std::nullopt},
      {R"([])", std::nullopt},
      {"failed to dial", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(obsParseStats(c.out), c.want) << c.out;
  }
}

TEST(ObsParseBalancer, Table) {
  using Tags = std::vector<std::string>;
  struct Case {
    const char* out;
    std::optional<Tags> want;
  };
  // Tags keep their order and their repeats. A level that is absent means no targets, while a
  // level of the wrong type makes the answer unusable.
  const Case cases[] = {
      {R"({"balancer":{"tag":"b","principleTarget":{"tag":["x","y","x"]}}})", Tags{"x", "y", "x"}},
      {R"({"balancer":{}})", Tags{}},
      {R"({})", Tags{}},
      {R"({"balancer":{"principleTarget":{"tag":"x"}}})", std::nullopt},
      {R"({"balancer":{"principleTarget":{"tag":[1]}}})", std::nullopt},
      {R"({"balancer":[]})", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(obsParseBalancer(c.out), c.want) << c.out;
  }
}

TEST(ObsRunJson, PortAndBalancers) {
  struct Case {
    const char* doc;
    int port;
  };
  // The port is that of the first inbound tagged exactly "api" with a port other than zero, else
  // 10853. One port of the wrong type spoils the whole document: the "80" given as a string on
  // another inbound hides the valid 12000.
  const Case cases[] = {
      {R"({"inbounds":[{"tag":"x","port":1},{"tag":"api","port":12000}]})", 12000},
      {R"({"inbounds":[{"tag":"api"},{"tag":"api","port":12001}]})", 12001},
      {R"({"inbounds":[{"tag":"api"}]})", 10853},
      {R"({"inbounds":[{"tag":"api","port":0}]})", 10853},
      {R"({"inbounds":[{"tag":"api","port":12000},{"tag":"x","port":"80"}]})", 10853},
      {R"({"inbounds":[{"tag":"Api","port":12000}]})", 10853},
      {R"({"inbounds":{}})", 10853},
      {R"({})", 10853},
      {"not json", 10853},
  };
  for (const auto& c : cases) EXPECT_EQ(obsParseAPIPort(c.doc), c.port) << c.doc;

  // A balancer with an empty tag is passed over and the others remain.
  EXPECT_EQ(obsParseBalancerTags(R"({"routing":{"balancers":[{"tag":"b1"},{"tag":""},{"tag":"b2"}]}})"),
            (std::vector<std::string>{"b1", "b2"}));
  // A tag of the wrong type discards the list, "b1" included.
  EXPECT_EQ(obsParseBalancerTags(R"({"routing":{"balancers":[{"tag":"b1"},{"tag":3}]}})"),
            std::vector<std::string>{});
  EXPECT_EQ(obsParseBalancerTags(R"({"routing":{}})"), std::vector<std::string>{});
  EXPECT_EQ(obsParseBalancerTags("{"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovrask
