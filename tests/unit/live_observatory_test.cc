// Readers of the xray API output and of run.json.
#include <gtest/gtest.h>

#include "live/observatory.h"

namespace tovrask {
namespace {

using Stats = std::map<std::string, obsTraffic>;

TEST(ObsParseStats, Table) {
  struct Case {
    const char* out;
    std::optional<Stats> want;
  };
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

  EXPECT_EQ(obsParseBalancerTags(R"({"routing":{"balancers":[{"tag":"b1"},{"tag":""},{"tag":"b2"}]}})"),
            (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(obsParseBalancerTags(R"({"routing":{"balancers":[{"tag":"b1"},{"tag":3}]}})"),
            std::vector<std::string>{});
  EXPECT_EQ(obsParseBalancerTags(R"({"routing":{}})"), std::vector<std::string>{});
  EXPECT_EQ(obsParseBalancerTags("{"), std::vector<std::string>{});
}

// run.json is read as a stream that keeps two values and skips the rest:
// what it gives must be what decoding the document as typed records gives.
TEST(ObsRunJson, StreamReadsAsTheWholeDocument) {
  using Tags = std::vector<std::string>;
  struct Case {
    const char* doc;
    int port;
    Tags tags;
  };
  const Case cases[] = {
      {R"({"log":{"inbounds":[{"tag":"api","port":1}]},"inbounds":[{"tag":"api","port":12000,
          "settings":{"port":"x","tag":7}}],"outbounds":[{"tag":"b"}],
          "routing":{"rules":[{"balancerTag":"x"}],"balancers":[{"tag":"g_a","selector":["g_a_"]},null,
          {"tag":"g_\u0062"}]}})",
       12000,
       {"g_a", "g_b"}},
      // A later duplicate key replaces the earlier value, as in a decoded tree.
      {R"({"inbounds":[{"tag":"api","port":1}],"inbounds":[{"tag":"api","port":2}]})", 2, {}},
      {R"({"inbounds":[{"tag":"api","port":1}],"inbounds":null})", 10853, {}},
      {R"({"inbounds":[{"tag":"x","tag":"api","port":"a","port":5}]})", 5, {}},
      {R"({"routing":{"balancers":[{"tag":"a"}],"balancers":null}})", 10853, {}},
      {R"({"routing":{"balancers":[{"tag":"a"}]},"routing":[]})", 10853, {}},
      // Shapes that do not decode spoil their own value only.
      {R"({"inbounds":[{"tag":"api","port":7},[]],"routing":{"balancers":[{"tag":"a"}]}})", 10853, {"a"}},
      {R"({"inbounds":[{"tag":"api","port":7}],"routing":{"balancers":[{"tag":"a"},{"tag":{}}]}})", 7, {}},
      {R"({"inbounds":[{"tag":"api","port":1.0}]})", 10853, {}},
      {R"({"inbounds":[{"tag":"api","port":70000}]})", 10853, {}},
      {R"({"inbounds":[{"tag":"api","port":-1}]})", 10853, {}},
      {R"({"inbounds":[{"tag":true,"port":1}]})", 10853, {}},
      {R"({"inbounds":"api"})", 10853, {}},
      {"null", 10853, {}},
      {R"(["inbounds"])", 10853, {}},
      // A document that does not end as JSON gives the defaults; a kept
      // value must read as JSON; what is skipped is not looked into.
      {R"({"inbounds":[{"tag":"api","port":9}]} trailing)", 10853, {}},
      {R"({"inbounds":[{"tag":"api","port":9}],"x":[)", 10853, {}},
      {R"({"inbounds":[{"tag":"api","port":9}] "routing":{}})", 10853, {}},
      {R"({"inbounds":[{"tag":"api\ud800","port":9}]})", 10853, {}},
      {R"({"inbounds":[{"tag":"api","port":9}],"x":["\ud800", "]}\"{", 1e999]})", 9, {}},
      {R"({"in\u0062ounds":[{"tag":"api","port":9}],"routing":{"rules":{"balancers":[{"tag":"no"}]},
          "balancers":[{"tag":"yes"}]}, "routing":{"balancers":[{"tag":"last"}]}})",
       9,
       {"last"}},
  };
  for (const auto& c : cases) {
    RunJsonFacts f = obsParseRunJson(c.doc);
    EXPECT_EQ(f.APIPort, c.port) << c.doc;
    EXPECT_EQ(f.Balancers, c.tags) << c.doc;
  }
  // Nesting costs nothing where it is skipped; a kept value is held to the
  // reader's depth limit, and to 1 MiB.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(obsParseRunJson(R"({"inbounds":[{"tag":"api","port":9}],"x":)" + deep + "}").APIPort, 9);
  EXPECT_EQ(obsParseRunJson(R"({"inbounds":[{"tag":"api","port":9},)" + deep + "]}").APIPort, 10853);
  std::string big = R"({"inbounds":[{"tag":"api","port":9,"x":")" + std::string(1 << 20, 'x') + R"("}]})";
  EXPECT_EQ(obsParseRunJson(big).APIPort, 10853);
  big = R"({"inbounds":[{"tag":"api","port":9,"x":")" + std::string((1 << 20) - 40, 'x') + R"("}]})";
  EXPECT_EQ(obsParseRunJson(big).APIPort, 9);
}

}  // namespace
}  // namespace tovrask
