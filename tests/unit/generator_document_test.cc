// The layout of the generated document: fixed sections and objects, the
// order of the steps, tag helpers, inbounds and the share-link variant.
#include <gtest/gtest.h>

#include "generator/builder.h"
#include "generator/generator.h"
#include "platform/json.h"
#include "support/model_fixtures.h"

namespace tovrask {
namespace {

using namespace fixtures;

Json build(const Model& m, bool withAPI = true) {
  auto r = buildConfigInternal(m, withAPI);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? r->doc : Json();
}

// A Model with two nodes behind a balanced group and a rule to it.
Model balancedModel() {
  // The default Inbound has no name and shows up as tproxy-lan. Two usable members are the minimum
  // for a balancer, and the observatory appears only along with one.
  Model m;
  m.Inbounds.push_back(Inbound{});
  m.Nodes = {node("a", kLinkA), node("b", kLinkB)};
  m.Groups = {manual("G", {"a", "b"})};
  Rule r;
  r.Target = "group:G";
  m.Rules = {r};
  return m;
}

// Characters other than ASCII letters, digits, "-" and "_" become one dash per code point, or one
// per byte where the UTF-8 is invalid. Six Cyrillic letters take twelve bytes but give six dashes,
// while the two bytes of a truncated sequence give two.
TEST(Sanitize, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a.b c", "a-b-c"},
      {"Ab-9_z", "Ab-9_z"},
      {"word #1", "word--1"},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "------"},  // six Cyrillic letters
      {"x\xff\xfey", "x--y"},                                          // two invalid bytes
      {"\xe2\x82", "--"},                                              // truncated sequence
      {"\xf0\x9f\x98\x80!", "--"},                                     // one 4-byte code point, then "!"
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.want) << "input " << c.in;
}

// A streamSettings or sockopt value that is not an object is replaced by one. Real objects keep
// their other keys, such as network or tproxy, and an existing mark is overwritten with 255.
TEST(WithMark, KeepsOtherKeysAndReplacesWrongKinds) {
  struct {
    Json in, want;
  } cases[] = {
      {Json{{"tag", "t"}}, Json{{"tag", "t"}, {"streamSettings", {{"sockopt", {{"mark", 255}}}}}}},
      {Json{{"streamSettings", "x"}}, Json{{"streamSettings", {{"sockopt", {{"mark", 255}}}}}}},
      {Json{{"streamSettings", {{"network", "ws"}, {"sockopt", 3}}}},
       Json{{"streamSettings", {{"network", "ws"}, {"sockopt", {{"mark", 255}}}}}}},
      {Json{{"streamSettings", {{"sockopt", {{"mark", 1}, {"tproxy", "x"}}}}}},
       Json{{"streamSettings", {{"sockopt", {{"mark", 255}, {"tproxy", "x"}}}}}}},
  };
  for (auto& c : cases) {
    // withMark edits its argument in place, so it works on a copy and the input can still be
    // printed on failure.
    Json ob = c.in;
    withMark(ob);
    EXPECT_EQ(ob, c.want) << "input " << c.in.dump();
  }
}

TEST(ListHelpers, DedupKeepsFirstPlaceAndToAnyGivesList) {
  EXPECT_EQ(dedup({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
  // The text is checked because a Json that was never filled is null and would be written as
  // "null" instead of an empty list.
  EXPECT_EQ(jsonDump(toAny({}), JsonStyle::Compact), "[]");
  EXPECT_EQ(toAny({"x", "y"}), Json::array({"x", "y"}));
}

// Sections are compared as whole objects, so an added key fails the test as surely as a missing
// one.
TEST(Document, FixedSectionsWithAPI) {
  Json d = build(balancedModel());
  EXPECT_EQ(d["log"], (Json{{"loglevel", "warning"}}));
  EXPECT_TRUE(d["dns"].is_object());
  EXPECT_EQ(d["api"],
            (Json{{"tag", "api"}, {"services", Json::array({"StatsService", "ObservatoryService"})}}));
  EXPECT_EQ(d["stats"], Json::object());
  EXPECT_EQ(d["policy"], (Json{{"system",
                                {{"statsInboundUplink", true},
                                 {"statsInboundDownlink", true},
                                 {"statsOutboundUplink", true},
                                 {"statsOutboundDownlink", true}}}}));
  EXPECT_EQ(d["routing"]["domainStrategy"], "IPIfNonMatch");

  // Fixed outbounds first, then the group members.
  EXPECT_EQ(tags(d["outbounds"]), (std::vector<std::string>{"direct", "block", "g_G_a", "g_G_b"}));
  EXPECT_EQ(d["outbounds"][0], (Json{{"tag", "direct"},
                                     {"protocol", "freedom"},
                                     {"settings", {{"domainStrategy", "UseIP"}}},
                                     {"streamSettings", {{"sockopt", {{"mark", 255}}}}}}));
  EXPECT_EQ(d["outbounds"][1], (Json{{"tag", "block"}, {"protocol", "blackhole"}}));

  // The API inbound is last, its rule first, the kill rule (closed by default) last.
  EXPECT_EQ(tags(d["inbounds"]), (std::vector<std::string>{"tproxy-lan", "api"}));
  // The inbound listens on loopback only, and its tag is what the first routing rule matches.
  EXPECT_EQ(d["inbounds"][1], (Json{{"tag", "api"},
                                    {"protocol", "dokodemo-door"},
                                    {"listen", "127.0.0.1"},
                                    {"port", 10853},
                                    {"settings", {{"address", "127.0.0.1"}}}}));
  const Json& rules = d["routing"]["rules"];
  // Rules are tried from the top, so order matters: the user rule and the kill rule both match all
  // tcp and udp traffic, and the API rule would never be reached behind them.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0],
            (Json{{"type", "field"}, {"inboundTag", Json::array({"api"})}, {"outboundTag", "api"}}));
  EXPECT_EQ(rules[1], (Json{{"type", "field"}, {"network", "tcp,udp"}, {"balancerTag", "g_G"}}));
  EXPECT_EQ(rules[2], (Json{{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "block"}}));

  // The subject is the tag prefix g_G_, which covers both g_G_a and g_G_b.
  EXPECT_EQ(d["observatory"], (Json{{"subjectSelector", Json::array({"g_G_"})},
                                    {"probeURL", kDefaultProbeURL},
                                    {"probeInterval", "60s"}}));
}

// With neither the API rule nor the kill rule, the user rule is the only one left.
TEST(Document, WithoutAPIAndOpenKillSwitch) {
  Model m = balancedModel();
  m.Globals.KillSwitch = "open";
  Json d = build(m, false);
  for (const char* k : {"api", "stats", "policy"}) EXPECT_FALSE(d.contains(k)) << k;
  EXPECT_EQ(tags(d["inbounds"]), (std::vector<std::string>{"tproxy-lan"}));
  const Json& rules = d["routing"]["rules"];
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["balancerTag"], "g_G");  // the user rule stays last
}

// A group with one usable member needs no balancer, so there is nothing to probe and the
// observatory is left out. An empty log level falls back to "warning"; a given one keeps its
// letter case.
TEST(Document, NoBalancerNoObservatoryAndLogLevel) {
  Model m;
  m.Globals.LogLevel = "";
  m.Nodes = {node("a", kLinkA)};
  m.Groups = {manual("G", {"a"})};
  Json d = build(m);
  EXPECT_TRUE(d["routing"]["balancers"].is_null());
  // The key is expected in the text with the value null, not as an empty list.
  EXPECT_NE(jsonDump(d).find("\"balancers\": null"), std::string::npos);
  EXPECT_FALSE(d.contains("observatory"));
  EXPECT_EQ(d["log"]["loglevel"], "warning");

  m.Globals.LogLevel = "Debug";
  EXPECT_EQ(build(m)["log"]["loglevel"], "Debug");
}

TEST(Document, ProbeSettingsComeFromFirstGroupWithURL) {
  // Only group "later" needs a balancer; the probe settings still come first-come.
  struct {
    // The interval goes with the group that supplied the URL. In the second row "first" has a URL
    // but no interval, so the result is the default 60s and not the 30s of "later".
    std::string firstURL, firstItv, wantURL, wantItv;
  } cases[] = {
      {"", "", "http://later/204", "30s"},
      {"http://first/204", "", "http://first/204", "60s"},
      {"http://first/204", "5m", "http://first/204", "5m"},
  };
  for (const auto& c : cases) {
    Model m;
    m.Nodes = {node("a", kLinkA), node("b", kLinkB)};
    // Without members this group gives no balancer, yet its probe settings still count.
    Group first = manual("first", {});
    first.ProbeURL = c.firstURL;
    first.ProbeInterval = c.firstItv;
    Group later = manual("later", {"a", "b"});
    later.ProbeURL = "http://later/204";
    later.ProbeInterval = "30s";
    m.Groups = {first, later};
    Json o = build(m)["observatory"];
    EXPECT_EQ(o["probeURL"], c.wantURL) << "first url " << c.firstURL;
    EXPECT_EQ(o["probeInterval"], c.wantItv) << "first url " << c.firstURL << " itv " << c.firstItv;
  }

  // When no group has a URL, the built-in default is used.
  Model none;
  none.Nodes = {node("a", kLinkA), node("b", kLinkB)};
  Group g = manual("G", {"a", "b"});
  g.ProbeURL = "";
  none.Groups = {g};
  EXPECT_EQ(build(none)["observatory"]["probeURL"], kDefaultProbeURL);
}

// Only the subject list is freed of duplicates; each group still adds its own balancer, so two
// remain.
TEST(Document, SubjectRegisteredTwiceIsListedOnce) {
  // Two groups of one name, each with its own two members, register g_G_ twice.
  Model m;
  m.Nodes = {node("a", kLinkA), node("b", kLinkB), node("c", kLinkA), node("d", kLinkB)};
  m.Groups = {manual("G", {"a", "b"}), manual("G", {"c", "d"})};
  Json d = build(m);
  EXPECT_EQ(d["observatory"]["subjectSelector"], Json::array({"g_G_"}));
  EXPECT_EQ(d["routing"]["balancers"].size(), 2u);
}

// Comparing text instead of Json values also covers key order and formatting. The extra nodes are
// added in descending name order, each with a rule to it, to give the generator more lists whose
// order could vary between runs.
TEST(Document, SameModelGivesIdenticalText) {
  Model m = balancedModel();
  for (const char* n : {"z", "y", "x", "w"}) {
    m.Nodes.push_back(node(n, kLinkA));
    Rule r;
    r.Target = std::string("node:") + n;
    m.Rules.push_back(r);
  }
  EXPECT_EQ(jsonDump(build(m)), jsonDump(build(m)));
}

// With both protocols off the network is still "tcp,udp", unlike the firewall renderer, which
// writes no line for such an inbound. The name goes into the tag unchanged, so "a b" keeps its
// space, and an empty name becomes "lan".
TEST(Inbounds, Table) {
  struct {
    std::string name;
    bool tcp, udp, sniff;
    std::string wantTag, wantNetwork;
  } cases[] = {
      {"guest", true, true, true, "tproxy-guest", "tcp,udp"},
      {"", true, false, false, "tproxy-lan", "tcp"},
      {"a b", false, true, true, "tproxy-a b", "udp"},
      {"x", false, false, true, "tproxy-x", "tcp,udp"},
  };
  for (const auto& c : cases) {
    Model m;
    Inbound in;
    in.Name = c.name;
    in.TproxyPort = 7777;
    in.TCP = c.tcp;
    in.UDP = c.udp;
    in.Sniff = c.sniff;
    m.Inbounds = {in};
    Json want{{"tag", c.wantTag},
              {"protocol", "dokodemo-door"},
              {"port", 7777},
              {"settings", {{"network", c.wantNetwork}, {"followRedirect", true}}},
              {"streamSettings", {{"sockopt", {{"tproxy", "tproxy"}, {"mark", 255}}}}}};
    // Without sniffing the key has to be absent altogether, not present with enabled set to false.
    if (c.sniff) {
      want["sniffing"] = Json{
          {"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}, {"routeOnly", false}};
    }
    EXPECT_EQ(build(m)["inbounds"][0], want) << "inbound " << c.name;
  }
}

TEST(Inbounds, ModelOrderDisabledSkippedBeforeChainAndAPI) {
  Model m;
  Inbound a, off, b;
  a.Name = "a";
  off.Name = "off";
  off.Enabled = false;
  b.Name = "b";
  b.TproxyPort = 12346;  // one port per listener
  m.Inbounds = {a, off, b};
  m.Nodes = {node("n1", kLinkA), node("n2", kLinkB)};
  Chain c;
  c.Name = "c";
  c.Hops = {"node:n1", "node:n2"};
  m.Chains = {c};
  EXPECT_EQ(tags(build(m)["inbounds"]), (std::vector<std::string>{"tproxy-a", "tproxy-b", "in_c_L1", "api"}));

  Model none;
  none.Inbounds = {off};
  EXPECT_EQ(tags(build(none)["inbounds"]), (std::vector<std::string>{"api"}));
}

TEST(FromLinks, SkipsBlanksAndCommentsAndNamesNodesInOrder) {
  std::string vless = "vless://0b7e2c4e-1111-2222-3333-444455556666@v.example:443?type=tcp";
  auto r = BuildConfigFromLinks({"", "# comment", "  " + vless + " \t", "  ", kLinkB});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const Json& d = r->doc;
  EXPECT_EQ(tags(d["outbounds"]),
            (std::vector<std::string>{"direct", "block", "g_main_node1", "g_main_node2"}));
  EXPECT_EQ(d["outbounds"][2]["protocol"], "vless");
  EXPECT_EQ(d["outbounds"][3]["settings"]["servers"][0]["address"], "10.0.0.2");
  EXPECT_EQ(d["routing"]["balancers"], Json::array({Json{{"tag", "g_main"},
                                                         {"selector", Json::array({"g_main_"})},
                                                         {"strategy", {{"type", "leastPing"}}},
                                                         {"fallbackTag", "block"}}}));
  // No API; the one rule, then the kill rule of the default closed switch.
  EXPECT_FALSE(d.contains("api"));
  EXPECT_EQ(tags(d["inbounds"]), (std::vector<std::string>{"tproxy-lan"}));
  EXPECT_EQ(d["inbounds"][0]["port"], 12345);
  EXPECT_EQ(d["routing"]["rules"],
            Json::array({Json{{"type", "field"}, {"network", "tcp,udp"}, {"balancerTag", "g_main"}},
                         Json{{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "block"}}}));
}

TEST(FromLinks, NoUsableLineFails) {
  // The last entry has a tab before its "#", so it counts as a comment only once the line is
  // trimmed.
  for (const auto& lines : {std::vector<std::string>{}, std::vector<std::string>{" ", "#x", "\t# y"}}) {
    auto r = BuildConfigFromLinks(lines);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "no usable share-links in input");
  }
}

TEST(FromLinks, BadLinkIsLeftOutWithoutError) {
  auto r = BuildConfigFromLinks({"bogus://x", kLinkA});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(tags(r->doc["outbounds"]), (std::vector<std::string>{"direct", "block", "g_main_node2"}));
  EXPECT_EQ(r->doc["routing"]["rules"][0]["outboundTag"], "g_main_node2");
}

}  // namespace
}  // namespace tovrask
