// The document written as it is built (GenDocument) against the tree of
// the same Model: every byte the same, every error the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "generator/generator.h"
#include "platform/json.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace tovrask {
namespace {

using namespace fixtures;

const char* kReality =
    "vless://00000000-0000-4000-8000-0000000000a1@reality.example.com:443?type=tcp&security=reality"
    "&pbk=KEY&sid=0123abcd&sni=www.example.com&fp=chrome&flow=xtls-rprx-vision#r";
const char* kWs =
    "vless://00000000-0000-4000-8000-0000000000a3@ws.example.com:443?type=ws&security=tls"
    "&host=cdn.example.com&path=%2Fws%3Fa%3D1%26b%3D%3C2%3E#ws";
const char* kTrojan =
    "trojan://pw@trojan.example.com:443?security=tls&sni=t.example.com&type=grpc&serviceName=s";
// Its download connection is marked in the tree, also when written as text.
const char* kXhttpExtra =
    "vless://00000000-0000-4000-8000-0000000000a4@xh.example.com:443?type=xhttp&security=tls&extra="
    "%7B%22downloadSettings%22%3A%7B%22address%22%3A%22d.example.com%22%7D%7D";
const char* kVmess =
    "vmess://"
    "eyJ2IjoiMiIsInBzIjoidm0iLCJhZGQiOiJ2bS5leGFtcGxlLmNvbSIsInBvcnQiOiI0NDMiLCJpZCI6IjAwMDAwMDAwLTAwMDAtNDAw"
    "MC04MDAwLTAwMDAwMDAwMDBiMSIsIm5ldCI6IndzIiwicGF0aCI6Ii92IiwidGxzIjoidGxzIn0=";

// Groups over a subscription and by hand, chains whose layers reuse them,
// standalone nodes, egresses, file and inline rulesets, every kind of rule
// condition, DNS, odd names: the outbounds copied between tags and dialing
// through chain layers, and the rules generated while written, all occur.
Model richModel(const std::string& listFile) {
  Model m;
  Inbound lan;
  lan.Name = "lan";
  Inbound guest;
  guest.Name = "guest";
  guest.TproxyPort = 12346;
  guest.UDP = false;
  guest.Sniff = false;
  Inbound off;
  off.Name = "off";
  off.Enabled = false;
  m.Inbounds = {lan, guest, off};
  Subscription sub;
  sub.Name = "s";
  m.Subscriptions = {sub};
  m.Nodes = {node("hand a", kReality),
             node("hand-b", kWs),
             node("broken", kBad),
             node("DE one", kTrojan, "s"),
             node("DE <two> & \xff", kVmess, "s"),
             node("NL three", kLinkA, "s"),
             node("DE stale", kLinkB, "s", false, true),
             node("NL four", kWs, "s"),
             node("NL xhttp", kXhttpExtra, "s")};
  Group de;
  de.Name = "de";
  de.Subscription = "s";
  de.Include = {"^DE"};
  Group all;
  all.Name = "all";
  all.Subscription = "s";
  all.Exclude = {"three"};
  all.Strategy = "random";
  all.ProbeURL = "http://probe.example/204";
  all.ProbeInterval = "";
  Group none;
  none.Name = "none";
  none.Subscription = "s";
  none.Include = {"^XX"};
  m.Groups = {de, all, manual("hand", {"hand a", "hand-b", "broken"}, "failover"),
              manual("one", {"hand-b"}, "single"), none};
  m.Chains = {Chain{"via de", {"node:hand a", "group:de", "group:all"}}, Chain{"short", {"group:hand"}},
              Chain{"empty", {}}};
  m.Egresses = {Egress{"wan2", "interface", "eth1", ""}, Egress{"wg", "tunnel", "wg0", ""},
                Egress{"drop", "block", "", ""}, Egress{"via", "proxy", "", "group:de"}};
  Ruleset file;
  file.Name = "list";
  file.Source = "file";
  file.Path = listFile;
  file.Entries = {"domain:inline.example"};
  Ruleset cidr;
  cidr.Name = "nets";
  cidr.Type = "ipcidr";
  cidr.Entries = {"10.1.0.0/16", " 10.2.0.0/16 "};
  m.Rulesets = {file, cidr};
  auto rule = [](int64_t order, std::string target) {
    Rule r;
    r.Order = order;
    r.Target = std::move(target);
    return r;
  };
  Rule r1 = rule(30, "group:de");
  r1.DstRuleset = {"list", "nets", "list"};
  Rule r2 = rule(10, "node:hand-b");
  r2.Src = {"192.168.1.2", "02:00:00:00:00:01", "iface:guest"};
  r2.DstPort = "443";
  Rule r3 = rule(20, "chain:via de");
  r3.DstDomain = {"full:a.example", "keyword:<b>"};
  r3.Proto = "udp";
  Rule r4 = rule(20, "");
  r4.Egress = "wan2";
  r4.DstIP = {"198.51.100.0/24", " "};
  Rule r5 = rule(5, "group:hand");
  r5.Kill = "open";
  Rule r6 = rule(1, "block");
  r6.Enabled = false;
  Rule r7 = rule(40, "");
  r7.Egress = "via";
  Rule r8 = rule(50, "group:none");
  m.Rules = {r1, r2, r3, r4, r5, r6, r7, r8};
  m.Resolvers = {Resolver{"doh", "doh", "dns.example/dns-query", ""},
                 Resolver{"isp", "plain", "192.0.2.53", ""}};
  DNSRule d;
  d.MatchDomain = {"domain:x.example"};
  d.MatchSrc = {"192.168.2.0/24"};
  d.Resolver = "doh";
  m.DNSRules = {d};
  return m;
}

std::string treeText(const Model& m, bool withAPI) {
  auto tree = buildConfigInternal(m, withAPI);
  EXPECT_TRUE(tree.has_value()) << tree.error().message;
  return tree ? jsonDump(tree->doc) : std::string();
}

std::string writtenText(const Model& m, bool withAPI) {
  auto doc = buildDocumentInternal(m, withAPI);
  EXPECT_TRUE(doc.has_value()) << doc.error().message;
  return doc ? doc->text() : std::string();
}

TEST(GenDocument, SameTextAsTheTree) {
  TempDir tmp;
  std::string list = tmp.path() + "/list.txt";
  std::ofstream(list) << "# list\ndomain:one.example\n  full:two.example \n\nregexp:^x<y>$\n";

  Model rich = richModel(list);
  Model open = rich;
  open.Globals.KillSwitch = "open";
  Model bare;  // no inbound, no rule: with the switch open and no API, null lists
  bare.Globals.KillSwitch = "open";
  Model onlyRules;
  onlyRules.Rules = {Rule{}};
  struct Case {
    const char* name;
    const Model& m;
  } cases[] = {{"rich", rich}, {"open", open}, {"bare", bare}, {"onlyRules", onlyRules}};
  for (const Case& c : cases) {
    for (bool withAPI : {true, false}) {
      std::string want = treeText(c.m, withAPI);
      EXPECT_EQ(writtenText(c.m, withAPI), want) << c.name << " api " << withAPI;
    }
  }
  // The cases reach what they are for.
  std::string text = treeText(rich, true);
  for (const char* part :
       {"\"dialerProxy\": \"socks_via-de_L2\"", "\"downloadSettings\"", "\"c_via-de_L3_DE-one\"",
        "\"domain:one.example\"", "\"10.1.0.0/16\"", "\"balancerTag\"", "\"egress-wg\"", "\\u003c"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_NE(treeText(bare, false).find("\"rules\": null"), std::string::npos);

  // Through a descriptor, with the trailer the command line adds.
  auto doc = buildDocumentInternal(rich, true);
  ASSERT_TRUE(doc.has_value());
  std::string path = tmp.path() + "/run.json";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(doc->writeFd(fileno(f), "\n"), 0);
  std::fclose(f);
  std::ifstream in(path);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, text + "\n");
}

TEST(GenDocument, SameErrors) {
  Model invalid;
  Rule r;
  // A rule already marked Invalid when the model was read must stop both builders.
  r.Invalid = "rule \"x\": option \"target\" holds several values";
  invalid.Rules = {r};
  Model badHop;
  badHop.Nodes = {node("n", kBad)};
  badHop.Chains = {Chain{"c", {"node:n"}}};
  // Here the bad node is reached directly by a rule, without a chain or a group, which is a
  // separate way into the link parser.
  Model badStandalone;
  badStandalone.Nodes = {node("n", kBad)};
  Rule toNode;
  toNode.Target = "node:n";
  badStandalone.Rules = {toNode};
  for (const Model* m : {&invalid, &badHop, &badStandalone}) {
    auto tree = buildConfigInternal(*m, true);
    auto doc = buildDocumentInternal(*m, true);
    ASSERT_FALSE(tree.has_value());
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, tree.error().message);
  }
}

TEST(GenDocument, FromLinks) {
  std::vector<std::string> lines = {"# c", kReality, "", std::string(" ") + kVmess, kBad, kLinkA};
  auto tree = BuildConfigFromLinks(lines);
  auto doc = BuildDocumentFromLinks(lines);
  ASSERT_TRUE(tree.has_value() && doc.has_value());
  EXPECT_EQ(doc->text(), jsonDump(tree->doc));

  auto none = BuildDocumentFromLinks({"", "# only"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no usable share-links in input");
}

// Every link of the share-link corpus (tests/fixtures/sharelink_corpus.jsonl)
// in one document, as text and as a tree: the outbounds written from the
// record are the trees' (the trees are compared with the old parser's by
// subscription_links_corpus_test); links that give none are left out of
// both with the same warnings.
TEST(GenDocument, EveryLinkFormAsText) {
  std::ifstream in(std::string(TOVRASK_SOURCE_DIR) + "/tests/fixtures/sharelink_corpus.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    std::string hex = Json::parse(line)["link"], link;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      link += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    // One link per line of the input, as `gen --links` reads them.
    if (link.find_first_of("\r\n") == std::string::npos) lines.push_back(link);
  }
  ASSERT_GT(lines.size(), 500u);
  auto tree = BuildConfigFromLinks(lines);
  auto doc = BuildDocumentFromLinks(lines);
  ASSERT_TRUE(tree.has_value() && doc.has_value());
  EXPECT_EQ(doc->text(), jsonDump(tree->doc));
  EXPECT_EQ(doc->warnings(), tree->warnings);
  EXPECT_GT(tree->doc["outbounds"].size(), 300u);
}

}  // namespace
}  // namespace tovrask
