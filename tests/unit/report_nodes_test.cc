// The nodes report's pure parts: verdict, probe target, rows and document.
#include <gtest/gtest.h>

#include "report/report.h"
#include "support/model_fixtures.h"

namespace tovrask {
namespace {

using fixtures::manual;
using fixtures::node;

// Checks how the nodes report grows from a model to its JSON text. stNodeRows gives two lists that
// run in parallel, a row and a probe target for each node at the same index. stFinishRow then
// fills a row from the core's answers and that node's probe result, finding counters and selection
// by the tag stNodeRows has set, so it has to come second. stVerdict holds the rule for alive,
// selected and source, and stNodesDocument writes the finished rows.
TEST(StVerdict, Table) {
  struct Case {
    bool selected;
    int64_t up, down;
    bool probed;
    bool alive, sel;
    const char* source;
  };
  // The first evidence that holds decides the source: selection, then traffic, then the probe.
  // Traffic in one direction is enough, so 1 up and 0 down is alive by stats. With no evidence at
  // all the node is not alive and the source is still "probe".
  const Case cases[] = {
      {true, 0, 0, false, true, true, "observatory"}, {true, 5, 5, true, true, true, "observatory"},
      {false, 1, 0, false, true, false, "stats"},     {false, 0, 1, false, true, false, "stats"},
      {false, 0, 0, true, true, false, "probe"},      {false, 0, 0, false, false, false, "probe"},
  };
  for (const auto& c : cases) {
    stVerdictOut v = stVerdict(c.selected, c.up, c.down, c.probed);
    EXPECT_EQ((std::tuple{v.Alive, v.Selected, v.Source}),
              (std::tuple{c.alive, c.sel, std::string(c.source)}))
        << c.selected << " " << c.up << " " << c.down << " " << c.probed;
  }
}

TEST(StProbeTarget, BracketsOnlyOnce) {
  struct Case {
    const char* addr;
    int64_t port;
    const char* host;
    int wantPort;
    const char* label;
  };
  // The host goes without brackets and the label has one pair, whichever way the address was
  // written. An empty address or port 0 gives an empty target. Port 70000 keeps its host and label
  // but gets port -1; cut to 16 bits it would become 4464, a different and valid port.
  const Case cases[] = {
      {"1.2.3.4", 443, "1.2.3.4", 443, "1.2.3.4:443"},
      {"host.example", 80, "host.example", 80, "host.example:80"},
      {"::1", 8388, "::1", 8388, "[::1]:8388"},
      {"[::1]", 8388, "::1", 8388, "[::1]:8388"},  // as a Shadowsocks link keeps it
      {"[2001:db8::1]", 1, "2001:db8::1", 1, "[2001:db8::1]:1"},
      {"", 443, "", 0, ""},
      {"1.2.3.4", 0, "", 0, ""},
      {"1.2.3.4", 70000, "1.2.3.4", -1, "1.2.3.4:70000"},
  };
  for (const auto& c : cases) {
    ProbeTarget t = stProbeTarget(c.addr, c.port);
    EXPECT_EQ((std::tuple{t.host, t.port, t.label}),
              (std::tuple{std::string(c.host), c.wantPort, std::string(c.label)}))
        << c.addr << " " << c.port;
  }
}

TEST(StNodeRows, ModelFieldsThenVerdict) {
  Model m;
  Node cached = node("DE #1", "trojan://pw@[2001:db8::1]:443#x", "prov");
  // A value that is plainly not computed from the link, so finding it in the row shows that the
  // stored fingerprint was kept.
  cached.Fingerprint = "00000000000000aa";
  cached.Stale = true;
  m.Nodes = {node("sel", fixtures::kLinkA), node("busy", fixtures::kLinkB), node("bad", fixtures::kBad),
             cached, node("lone")};
  // The last two nodes are outside this group. The node "lone" is named by nothing in the model
  // and so ends up with an empty tag.
  m.Groups = {manual("eu", {"sel", "busy", "bad"})};
  auto [rows, targets] = stNodeRows(m);
  // Both sizes are asserted first, because the checks below index the two lists with the same
  // numbers.
  ASSERT_EQ(rows.size(), 5u);
  ASSERT_EQ(targets.size(), 5u);
  EXPECT_EQ(rows[0].Tag, "g_eu_sel");
  EXPECT_EQ(rows[1].Proto, "shadowsocks");
  EXPECT_EQ(rows[1].Fingerprint.size(), 16u);
  EXPECT_NE(rows[0].Fingerprint, rows[1].Fingerprint);
  EXPECT_EQ((std::tuple{targets[0].host, targets[0].port}), (std::tuple{std::string("10.0.0.1"), 8388}));
  // Unparsable: no protocol, no fingerprint, no target.
  EXPECT_EQ((std::tuple{rows[2].Proto, rows[2].Fingerprint, targets[2].host, rows[2].Tag}),
            (std::tuple{std::string(), std::string(), std::string(), std::string("g_eu_bad")}));
  // Cached node: stored fingerprint, subscription as group, stale kept.
  EXPECT_EQ((std::tuple{rows[3].Group, rows[3].Fingerprint, rows[3].Stale, rows[3].Proto}),
            (std::tuple{std::string("prov"), std::string("00000000000000aa"), true, std::string("trojan")}));
  EXPECT_EQ(targets[3].label, "[2001:db8::1]:443");
  EXPECT_EQ(rows[4].Tag, "");

  obsInfo info;
  info.Selected = {"g_eu_sel", "g_eu_other"};
  // The entry under the empty tag is there to catch a lookup made for a node without a tag: "lone"
  // would pick up 9 and 9.
  info.Stats = {{"g_eu_busy", {3, 4}}, {"", {9, 9}}};
  const ProbeResult refused{false, 0, "refused"}, connected{true, 12, ""};
  // Selected: alive whatever the probe says, latency from the probe.
  stFinishRow(rows[0], info, refused);
  EXPECT_EQ((std::tuple{rows[0].Alive, rows[0].Selected, rows[0].Source, rows[0].LatencyMS}),
            (std::tuple{true, true, std::string("observatory"), int64_t{0}}));
  // Traffic outranks the probe as the source even though the probe connected, but the latency of
  // 12 still comes from the probe.
  stFinishRow(rows[1], info, connected);
  EXPECT_EQ((std::tuple{rows[1].Uplink, rows[1].Downlink, rows[1].Alive, rows[1].Source, rows[1].LatencyMS}),
            (std::tuple{int64_t{3}, int64_t{4}, true, std::string("stats"), int64_t{12}}));
  // The row has a tag but no counters under it, so the verdict falls through to the failed probe.
  stFinishRow(rows[2], info, ProbeResult{false, 0, "no address"});
  EXPECT_EQ((std::tuple{rows[2].Alive, rows[2].Source}), (std::tuple{false, std::string("probe")}));
  // No tag: traffic under the empty tag is not this node's.
  stFinishRow(rows[4], info, connected);
  EXPECT_EQ((std::tuple{rows[4].Uplink, rows[4].Selected, rows[4].Alive, rows[4].Source}),
            (std::tuple{int64_t{0}, false, true, std::string("probe")}));
}

// Enough nodes for their links to be parsed on several threads: every row
// and target is its own node's.
TEST(StNodeRows, ManyNodesKeepTheirOrder) {
  Model m;
  for (int i = 0; i < 2500; ++i) {
    Node n;
    n.Name = "n" + std::to_string(i);
    n.URI = i % 5 == 0 ? "bogus"
                       : "trojan://pw@10.0." + std::to_string(i / 250) + ".1:" + std::to_string(1000 + i);
    m.Nodes.push_back(n);
  }
  auto [rows, targets] = stNodeRows(m);
  ASSERT_EQ(rows.size(), 2500u);
  ASSERT_EQ(targets.size(), 2500u);
  for (int i = 0; i < 2500; ++i) {
    EXPECT_EQ(rows[i].Name, "n" + std::to_string(i));
    // A link that does not parse keeps its place with an empty protocol and port 0. Leaving it out
    // would shift every later row and target by one.
    if (i % 5 == 0) {
      EXPECT_EQ((std::tuple{rows[i].Proto, targets[i].port}), (std::tuple{std::string(), 0})) << i;
    } else {
      EXPECT_EQ((std::tuple{rows[i].Proto, targets[i].host, targets[i].port}),
                (std::tuple{std::string("trojan"), "10.0." + std::to_string(i / 250) + ".1", 1000 + i}))
          << i;
    }
  }
}

TEST(StNodesDocument, KeyOrderAndEmpty) {
  // An empty report is still a JSON array, not null.
  EXPECT_EQ(stNodesDocument({}), "[]");
  nodeOut r;
  r.Name = "a<b";
  r.Source = "probe";
  EXPECT_EQ(stNodesDocument({r}),
            "[\n  {\n    \"name\": \"a\\u003cb\",\n    \"group\": \"\",\n    \"proto\": \"\",\n"
            "    \"tag\": \"\",\n    \"alive\": false,\n    \"selected\": false,\n"
            "    \"latency_ms\": 0,\n    \"uplink\": 0,\n    \"downlink\": 0,\n"
            "    \"source\": \"probe\",\n    \"fingerprint\": \"\",\n    \"stale\": false\n  }\n]");
}

// The document is written field by field; the tree writer over the same
// records is the reference, for every kind of value a field can hold.
TEST(StNodesDocument, SameTextAsTheTreeWriter) {
  std::vector<nodeOut> rows(4);
  // The values are given by position, so they depend on the order in which nodeOut declares its
  // fields. The two counters are the ends of the 64-bit range; INT64_MIN has no positive
  // counterpart, so a writer that negates before printing digits would overflow.
  rows[0] = {
      "DE #1 \"a\" \\ <&>", "sub", "vless", "g_eu_DE--1", true, true, 12, INT64_MAX, INT64_MIN, "observatory",
      "0123456789abcdef",   false};
  rows[1] = {std::string("nul\0tab\tnl\n\x01", 14), "", "", "", false, false, 0, -1, 0, "probe", "", true};
  // Characters of two, three and four bytes, then two bytes that are not valid UTF-8: 0xff, and a
  // lead byte with nothing after it. Both writers have to treat them alike.
  std::string utf8 = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 bad\xff\xc3";
  rows[2] = {utf8, "s", "trojan", "", true, false, 999, 0, 5, "stats", "", false};
  // No verdict on alive, which is a third state beside true and false.
  rows[3] = {"hy", "s", "hysteria", "g_x_hy", std::nullopt, false, 0, 0, 0, "none", "", false};
  OrderedJson list = OrderedJson::array();
  for (const auto& r : rows) {
    // OrderedJson keeps keys as inserted, so the order of these assignments is part of the
    // expected text.
    OrderedJson o;
    o["name"] = r.Name;
    o["group"] = r.Group;
    o["proto"] = r.Proto;
    o["tag"] = r.Tag;
    // A missing value is written as null; the key stays in the record.
    o["alive"] = r.Alive ? OrderedJson(*r.Alive) : OrderedJson();
    o["selected"] = r.Selected;
    o["latency_ms"] = r.LatencyMS;
    o["uplink"] = r.Uplink;
    o["downlink"] = r.Downlink;
    o["source"] = r.Source;
    o["fingerprint"] = r.Fingerprint;
    o["stale"] = r.Stale;
    list.push_back(std::move(o));
  }
  EXPECT_EQ(stNodesDocument(rows), jsonDump(list));
  // A list of one row has no separator between records, which the four rows above cannot show.
  EXPECT_EQ(stNodesDocument({rows[1]}), jsonDump(OrderedJson::array({list[1]})));
}

}  // namespace
}  // namespace tovrask
