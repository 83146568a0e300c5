// The doctor's findings of the configuration, each from a small export.
#include <gtest/gtest.h>

#include "check/check.h"
#include "platform/system_recording.h"

namespace tovrask {

// Feeds small uci exports to the configuration check and compares the complete list of findings,
// order and wording included. The large test is a table: configFindings() reads each export
// through a recorded system with checkReadConfig, passes the result to checkConfiguration and
// returns what both reported. The small test stops after the reading step, for exports that fail
// there. PrintTo gives gtest a readable form of a finding, level included, for failed comparisons.
void PrintTo(const Finding& f, std::ostream* os) {
  // Whatever is neither Error nor Warning prints as info.
  const char* level = f.level == Level::Error ? "error" : f.level == Level::Warning ? "warning" : "info";
  *os << "{" << level << ", " << f.code << ", " << f.where << ", " << f.message << "}";
}

namespace {

const char* kLink = "ss://aes-128-gcm:pw@10.0.0.1:8388";
// A link the core no longer runs: the HTTP/2 transport was removed.
const char* kOldH2 = "vless://00000000-0000-4000-8000-000000000001@192.0.2.2:443?type=h2&security=tls";

// This builder and the two after it differ only in the level, so a row of the table shows the
// severity first. The level is part of what is tested: the same dangling reference is an error in
// an enabled rule and a warning in a disabled one.
Finding error(std::string code, std::string where, std::string message) {
  return {Level::Error, std::move(code), std::move(where), std::move(message)};
}
Finding warning(std::string code, std::string where, std::string message) {
  return {Level::Warning, std::move(code), std::move(where), std::move(message)};
}
Finding info(std::string code, std::string where, std::string message) {
  return {Level::Info, std::move(code), std::move(where), std::move(message)};
}

// Takes the export without its package line, which is added here, and the cache files by path. One
// Findings collects the output of both steps, so a case can expect findings from the reading and
// from the check in a single list.
std::vector<Finding> configFindings(const std::string& uci,
                                    const std::map<std::string, std::string>& files = {}) {
  RecordingSystem sys;
  sys.answer({"uci", "-q", "export", "xray"}, RunResult{"package xray\n\n" + uci, ""});
  // Adds to the files the recorded system starts with instead of replacing the map.
  for (const auto& [path, text] : files) sys.files[path] = text;
  Findings out;
  CheckInput in = checkReadConfig(sys, out);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
  // used in a function that returns one. An unreadable export therefore fails here and still goes
  // on to the comparison.
  EXPECT_TRUE(in.readable);
  checkConfiguration(in, out);
  return out.list();
}

// The caller's extra is a run of complete option lines, tab and newline included, such as the
// enabled '0' that makes a node disabled. Neither name nor uri is quoted for uci, so neither may
// hold a single quote.
std::string node(const std::string& name, const std::string& uri, const std::string& extra = "") {
  return "config node\n\toption name '" + name + "'\n\toption uri '" + uri + "'\n" + extra + "\n";
}

TEST(CheckConfiguration, FindingsOfEachKind) {
  // The order of want is not always that of the sections. In "references" the rule "inv" stands
  // fourth in the export, yet its invalid-rule finding comes first; in "disabled and stale nodes"
  // chain "c" is reported before chain "e", which precedes it. A new finding has to be put where
  // the check emits it, as the vectors are compared element by element.
  struct Case {
    // Here what only labels a failure. In the uci text, sections without a name show how a finding
    // refers to them: a rule with order 3 becomes "order-3", the first unnamed dns_rule becomes
    // "@dns_rule[0]", and an inbound without a name counts as "lan". That last one is why "names
    // used twice" expects two enabled inbounds tagged "tproxy-lan", although one of them has no
    // name and the third, named "lan", is disabled and not counted.
    std::string what, uci;
    // Cache files by full path, needed where a case depends on subscription nodes. In the groups
    // case the cache of "s" holds four: n1 and n2 have an unsupported scheme, n3 uses the removed
    // transport and n4 is usable. So the subscription gets one finding for 2 nodes, quoting just
    // the first, and another for 1 node. Group "all" keeps n4 as a member and is not reported,
    // while "none" matches no name with '^XX' and is.
    std::map<std::string, std::string> files;
    // An empty list means the check must say nothing at all. Findings name the place to repair: a
    // disabled node reached through egress "via" is reported on rule "v", which uses that egress.
    // One cause may also give several findings, as the ruleset "gone" does. Rule "b" loses it but
    // keeps x.test, so it still shadows rule "d"; rule "c" has nothing else and is left out.
    std::vector<Finding> want;
  } cases[] = {
      {"nothing to say",
       "config inbound\n\toption name 'lan'\n\n" + node("a", kLink) +
           "config group\n\toption name 'G'\n\toption source 'manual'\n\tlist node 'a'\n\n"
           "config rule\n\toption name 'r'\n\tlist dst_domain 'x.test'\n\toption target 'group:G'\n",
       {},
       {}},
      {"references",
       "config rule\n\toption name 'kids'\n\tlist dst_domain 'a.test'\n\toption target 'nod:n1'\n\n"
       "config rule\n\toption name 'off'\n\toption enabled '0'\n\toption target 'group:x'\n\n"
       "config rule\n\toption order '3'\n\tlist dst_domain 'b.test'\n\toption egress 'wan9'\n\n"
       "config rule\n\toption name 'inv'\n\tlist target 'block'\n\tlist target 'direct'\n\n"
       "config chain\n\toption name 'c'\n\tlist hop 'block'\n\n"
       "config egress\n\toption name 'via'\n\toption type 'proxy'\n",
       {},
       {error("invalid-rule", "rule \"inv\"", "option \"target\" holds 2 values where one is expected"),
        error("unknown-target", "rule \"kids\"", "unknown target \"nod:n1\""),
        warning("dangling-target", "rule \"off\"",
                "target \"group:x\": no such group (the rule is disabled; refused once it is used)"),
        error("dangling-egress", "rule \"order-3\"", "egress \"wan9\": no such egress"),
        warning("egress-no-target", "egress \"via\"",
                "a proxy egress needs a target (no enabled rule names it; refused once it is used)"),
        error("not-a-hop", "chain \"c\"", "hop \"block\": a hop is a node, a group or direct")}},
      {"disabled and stale nodes, an empty chain",
       node("off", kLink, "\toption enabled '0'\n") +
           "config subscription\n\toption name 's'\n\toption enabled '0'\n\n"
           "config rule\n\toption name 'r'\n\tlist dst_domain 'x.test'\n\toption target 'node:off'\n\n"
           "config egress\n\toption name 'via'\n\toption type 'proxy'\n\toption target 'node:off'\n\n"
           "config rule\n\toption name 'v'\n\tlist dst_domain 'y.test'\n\toption egress 'via'\n\n"
           "config chain\n\toption name 'e'\n\n"
           "config chain\n\toption name 'c'\n\tlist hop 'node:gone'\n",
       {{"/etc/xray/subs/s.json", std::string(R"({"name": "s", "nodes": [{"name": "gone", "uri": ")") +
                                      kLink + R"(", "stale": true}]})"}},
       {warning("disabled-node", "rule \"r\"",
                "node \"off\" is disabled, but \"node:off\" still routes through it"),
        warning("disabled-node", "rule \"v\"",
                "node \"off\" is disabled, but \"node:off\" still routes through it"),
        warning("disabled-node", "chain \"c\"",
                "node \"gone\" has left subscription \"s\", but \"node:gone\" still routes through it"),
        warning("empty-chain", "chain \"e\"", "no hops; its rules go direct")}},
      // A ruleset naming nothing is refused; one giving nothing costs the
      // rule that destination, and a rule left without any is left out, so
      // it shadows nothing.
      {"rulesets",
       "config ruleset\n\toption name 'gone'\n\toption source 'file'\n\toption path "
       "'/nonexistent/list.txt'\n\n"
       "config rule\n\toption name 'a'\n\tlist dst_ruleset 'typo'\n\toption target 'block'\n\n"
       "config rule\n\toption name 'b'\n\tlist dst_ruleset 'gone'\n\tlist dst_domain 'x.test'\n"
       "\toption target 'block'\n\n"
       "config rule\n\toption name 'c'\n\tlist dst_ruleset 'gone'\n\toption target 'block'\n\n"
       "config rule\n\toption name 'd'\n\tlist dst_domain 'x.test'\n\toption target 'direct'\n",
       {},
       {error("dangling-ruleset", "rule \"a\"", "dst_ruleset \"typo\": no such ruleset"),
        warning("empty-ruleset", "rule \"b\"",
                "dst_ruleset \"gone\" gives no entries; the rule is generated without it"),
        warning("empty-ruleset", "rule \"c\"",
                "dst_ruleset \"gone\" gives no entries; the rule has no destination left and is left out"),
        warning("shadowed-rule", "rule \"d\"", "never matches: rule \"b\" before it takes all its traffic")}},
      {"groups without members, and nodes left out",
       node("bad", "bogus://x") + node("old", kOldH2) +
           "config group\n\toption name 'hk'\n\toption source 'manual'\n\tlist node 'bad'\n\n"
           "config group\n\toption name 'two'\n\toption source 'manual'\n\tlist node 'bad'\n\tlist node "
           "'old'\n\n"
           "config group\n\toption name 'none'\n\toption subscription 's'\n\tlist include '^XX'\n\n"
           "config group\n\toption name 'all'\n\toption subscription 's'\n\n"
           "config subscription\n\toption name 's'\n\n"
           "config rule\n\toption name 'r'\n\tlist dst_domain 'x.test'\n\toption target 'group:hk'\n",
       {{"/etc/xray/subs/s.json",
         std::string(R"({"name": "s", "nodes": [{"name": "n1", "uri": "bogus://y"}, )") +
             R"({"name": "n2", "uri": "bogus://z"}, {"name": "n3", "uri": ")" + kOldH2 +
             R"("}, {"name": "n4", "uri": ")" + kLink + R"("}]})"}},
       {warning("node-left-out", "node \"bad\"", "left out of its groups: unsupported scheme: bogus://x"),
        warning(
            "group-no-member", "group \"hk\"",
            "no usable member (its one node is left out); its rules go direct, although their kill switch is "
            "closed"),
        warning("transport-removed", "node \"old\"",
                "left out of its groups: transport h2 was removed from the core"),
        warning("group-no-member", "group \"two\"",
                "no usable member (all 2 of its nodes are left out); its rules go direct"),
        warning("group-no-member", "group \"none\"",
                "no usable member (no node matches it); its rules go direct"),
        warning("node-left-out", "subscription \"s\"",
                "2 cached nodes are left out of their groups (\"n1\": unsupported scheme: bogus://y, ...)"),
        warning("transport-removed", "subscription \"s\"",
                "1 cached node is left out of its groups (\"n3\": transport h2 was removed from the core)")}},
      // What the generator itself refuses, beyond the references.
      {"generation fails",
       node("x", "bogus://x") + "config rule\n\toption name 'r'\n\toption target 'node:x'\n",
       {},
       {error("gen-error", "configuration", "node \"x\": unsupported scheme: bogus://x")}},
      {"ports used twice",
       "config inbound\n\toption name 'lan'\n\toption tproxy_port '10853'\n\n"
       "config inbound\n\toption name 'guest'\n\toption tproxy_port '10001'\n\n"
       "config chain\n\toption name 'c'\n\tlist hop 'direct'\n\tlist hop 'direct'\n",
       {},
       {error("port-collision", "inbound \"lan\"",
              "inbound \"lan\" tproxy_port 10853 collides with the API port"),
        error("port-collision", "inbound \"guest\"",
              "inbound \"guest\" tproxy_port 10001 collides with chain \"c\" loop port")}},
      {"device sources that cannot be combined",
       "config globals\n\toption device_ports 'many'\n\n"
       "config inbound\n\toption name 'lan'\n\n"
       "config rule\n\toption name 'tablet'\n\tlist src 'aa:bb:cc:dd:ee:ff'\n\toption target 'block'\n",
       {},
       {error("device-classes", "configuration",
              "device_ports \"many\": not a range of ports (FIRST-LAST, 1-65535)")}},
      {"domains where nothing sniffs",
       "config inbound\n\toption name 'guest'\n\toption sniff '0'\n\n"
       "config ruleset\n\toption name 'ads'\n\tlist entry 'ads.test'\n\n"
       "config ruleset\n\toption name 'nets'\n\toption type 'ipcidr'\n\tlist entry '10.0.0.0/8'\n\n"
       "config rule\n\toption name 'a'\n\tlist dst_ruleset 'ads'\n\toption target 'block'\n\n"
       "config rule\n\toption name 'b'\n\tlist dst_ruleset 'nets'\n\toption target 'direct'\n",
       {},
       {warning("domain-without-sniffing", "rule \"a\"",
                "its domain conditions never match traffic of inbound \"guest\", which does not sniff")}},
      // Two groups of one name: the second finds its members' tags taken.
      {"a group in the shadow of its namesake",
       node("a", kLink) + "config group\n\toption name 'g'\n\toption source 'manual'\n\tlist node 'a'\n\n"
                          "config group\n\toption name 'g'\n\toption source 'manual'\n\tlist node 'a'\n",
       {},
       {warning(
            "group-no-member", "group \"g\"",
            "no usable member (its members' tags are taken by another group of the same name); its rules go "
            "direct"),
        warning("duplicate-name", "group \"g\"",
                "name used by 2 groups; a reference by name cannot tell them apart")}},
      {"names used twice",
       node("a", kLink) + node("a", kLink) +
           "config chain\n\toption name 'c'\n\tlist hop 'direct'\n\n"
           "config chain\n\toption name 'c'\n\tlist hop 'direct'\n\n"
           "config subscription\n\toption name 's'\n\toption enabled '0'\n\n"
           "config subscription\n\toption name 's'\n\toption enabled '0'\n\n"
           "config rule\n\toption name 'r'\n\tlist dst_domain 'x.test'\n\n"
           "config rule\n\toption name 'r'\n\tlist dst_domain 'y.test'\n\n"
           "config inbound\n\toption name 'lan'\n\n"
           "config inbound\n\toption tproxy_port '12346'\n\n"
           "config inbound\n\toption name 'lan'\n\toption enabled '0'\n",
       {},
       {warning("duplicate-name", "node \"a\"",
                "name used by 2 nodes; a reference by name cannot tell them apart"),
        warning("duplicate-name", "chain \"c\"",
                "name used by 2 chains; a reference by name cannot tell them apart"),
        warning("duplicate-name", "subscription \"s\"",
                "name used by 2 subscriptions; they share one cache file"),
        warning("duplicate-name", "rule \"r\"", "name used by 2 rules; they share one traffic counter"),
        error(
            "duplicate-tag", "inbound \"lan\"",
            "two enabled inbounds of this name: the document would hold two inbounds tagged \"tproxy-lan\", "
            "which the core refuses")}},
      // The core's own sections and what the router's scripts read are not
      // reported.
      {"options nothing reads",
       "config xray 'enabled'\n\toption enabled '0'\n\n"
       "config globals 'main'\n\toption sub_update_interval '6h'\n\toption resolver_fallback 'x'\n\n"
       "config rule\n\toption name 'r'\n\toption targt 'block'\n\tlist dst_domain 'x.test'\n\n"
       "config rules 'r2'\n\toption target 'block'\n\n"
       "config resolver 'doh'\n\toption detour 'proxy'\n\n"
       "config dns_rule\n\toption resolver 'doh'\n\tlist match_domain 'x.test'\n\tlist matchsrc '10.0.0.1'\n",
       {},
       {info("unread-option", "globals", "option \"resolver_fallback\" is read by nothing; it stays in UCI"),
        info("unread-option", "rule \"r\"", "option \"targt\" is read by nothing; it stays in UCI"),
        info("unread-section", "rules \"r2\"",
             "sections of type \"rules\" are read by nothing; it stays in UCI"),
        info("unread-option", "resolver \"doh\"", "option \"detour\" is read by nothing; it stays in UCI"),
        info("unread-option", "dns_rule @dns_rule[0]",
             "option \"matchsrc\" is read by nothing; it stays in UCI")}},
  };
  // EXPECT lets the loop run on after a mismatch, so one run shows every failing case, each with
  // its label. Every case gets its own recorded system and Findings inside configFindings(), so
  // cases can be added or reordered without affecting one another.
  for (const auto& c : cases) EXPECT_EQ(configFindings(c.uci, c.files), c.want) << c.what;
}

// The export that cannot be read is the one finding of the configuration.
TEST(CheckConfiguration, UnreadableExport) {
  for (auto [answer, want] : std::initializer_list<std::pair<RunResult, std::string>>{
           {failedRun(1), "uci export xray: exit status 1"},
           {RunResult{"option x 'y'\n", ""}, "line 1: option outside config"}}) {
    RecordingSystem sys;
    sys.answer({"uci", "-q", "export", "xray"}, answer);
    // Fresh for each answer; a shared list would carry the first finding into the second
    // comparison.
    Findings out;
    // This call also fills out, so it has to come before the list is compared.
    EXPECT_FALSE(checkReadConfig(sys, out).readable);
    // Exactly one finding, an error, is expected for either failure, with the cause passed on in
    // the message. checkConfiguration is not called, as there is no configuration to judge.
    EXPECT_EQ(out.list(), (std::vector<Finding>{error("config-unreadable", "configuration", want)}));
  }
}

}  // namespace
}  // namespace tovrask
