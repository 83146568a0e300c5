/*
 * Feeds UCI export text to ParseUCIExport and compares the records it yields with expected ones
 * written out in full. The PrintTo functions at the top serve only failure messages: gtest calls
 * them for a record that differs, and they pass its fields to the show overloads. The middle tests
 * cover defaults, merging of several globals sections, and rule options given in the other form.
 * The last ones go through ReadUCI, which runs a uci command first: a fixture puts a shell script
 * in its place by replacing PATH for the whole process, so PATH must be restored after each test.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "model/uci.h"
#include "platform/system_recording.h"
#include "platform/text.h"

namespace tovrask {
namespace {

using Strings = std::vector<std::string>;

// Readable failure output for the records.
void show(std::ostream& o, const std::string& v) { o << quote(v); }
// Prints a Word by its text. V and D are deduced from the argument, so one overload serves every
// word type, and it wins over the catch-all below because it is more specialized.
template <class V, V (*D)(std::string_view)>
void show(std::ostream& o, const Word<V, D>& v) {
  o << quote(v.text());
}
// The element call finds overloads declared above this point, and argument-dependent lookup does
// not reach this namespace for a std::string. The string overload must therefore stay above this
// template.
template <class S>
void show(std::ostream& o, const std::vector<S>& v) {
  o << "[";
  for (size_t i = 0; i < v.size(); ++i) {
    // A space goes before each element but the first; with every string quoted, an element that
    // itself contains spaces still reads as one.
    o << (i ? " " : "");
    show(o, v[i]);
  }
  o << "]";
}
// Catch-all for the numbers and flags, a bool showing as 1 or 0. The overloads above are preferred
// for strings, words and vectors.
template <class T>
void show(std::ostream& o, const T& v) {
  o << v;
}
// The fold over the comma operator prints the fields strictly in argument order, each followed by
// a comma, the last one included.
template <class... F>
void showAll(std::ostream* o, const F&... f) {
  *o << "{";
  ((show(*o, f), *o << ","), ...);
  *o << "}";
}

}  // namespace

// The PrintTo functions stand outside the unnamed namespace because gtest finds them by
// argument-dependent lookup, which does not look in there. A field added to a record has to be
// added here as well: the comparison would still notice a difference in it, but the failure
// message would show two equal-looking records.
void PrintTo(const Globals& r, std::ostream* o) {
  showAll(o, r.Enabled, r.LogLevel, r.KillSwitch, r.DNSMode, r.IPv6, r.FwmarkBase, r.TableBase,
          r.ConfirmTimeout, r.ResolverFallback, r.CoreDown, r.IPv6Policy, r.DevicePorts);
}
void PrintTo(const Inbound& r, std::ostream* o) {
  showAll(o, r.Name, r.Enabled, r.Network, r.TproxyPort, r.TCP, r.UDP, r.Sniff);
}
void PrintTo(const Subscription& r, std::ostream* o) {
  showAll(o, r.Name, r.Enabled, r.URL, r.UpdateInterval, r.FetchVia, r.UA, r.HWID, r.DeviceOS, r.VerOS,
          r.DeviceModel, r.Headers);
}
void PrintTo(const Node& r, std::ostream* o) {
  showAll(o, r.Name, r.Enabled, r.URI, r.FromSub, r.Fingerprint, r.Stale);
}
void PrintTo(const Group& r, std::ostream* o) {
  showAll(o, r.Name, r.Source, r.Subscription, r.Nodes, r.Strategy, r.Include, r.Exclude, r.ProbeURL,
          r.ProbeInterval);
}
void PrintTo(const Chain& r, std::ostream* o) { showAll(o, r.Name, r.Hops); }
void PrintTo(const Egress& r, std::ostream* o) { showAll(o, r.Name, r.Type, r.Interface, r.Target); }
void PrintTo(const Ruleset& r, std::ostream* o) {
  showAll(o, r.Name, r.Type, r.Source, r.URL, r.Path, r.Format, r.UpdateInterval, r.Entries);
}
void PrintTo(const Rule& r, std::ostream* o) {
  showAll(o, r.Name, r.Enabled, r.Order, r.Src, r.DstDomain, r.DstRuleset, r.DstIP, r.DstPort, r.Proto,
          r.Target, r.Egress, r.Kill, r.Invalid);
}
void PrintTo(const Resolver& r, std::ostream* o) { showAll(o, r.Name, r.Type, r.Address, r.Detour); }
void PrintTo(const DNSRule& r, std::ostream* o) {
  showAll(o, r.Order, r.MatchDomain, r.MatchSrc, r.Resolver);
}

namespace {

// Expected both when probe_url is absent and when it is empty.
const std::string kProbe = kDefaultProbeURL;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On a parse error
// the test goes on with an empty Model, which is why callers assert a vector's size before they
// index it.
Model parseOK(const std::string& text) {
  auto m = ParseUCIExport(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
  return m ? *m : Model{};
}

// The values given differ from the defaults, so an option that is not read, or lands in another
// field, shows up as a mismatch.
TEST(ParseUCIExport, EveryOptionReachesItsField) {
  Model m = parseOK(R"(package xray

config globals 'main'
	option enabled '0'
	option loglevel 'debug'
	option kill_switch 'open'
	option dns_mode 'fakeip'
	option ipv6 'no'
	option fwmark_base '0x100'
	option table_base '300'
	option confirm_timeout '45'
	option resolver_fallback 'r9'

config inbound 'lan'
	option name 'lan'
	option enabled 'off'
	option network 'lan0'
	option tproxy_port '7000'
	option tcp '0'
	option udp 'false'
	option sniff 'disabled'

config subscription
	option name 's1'
	option enabled '0'
	option url 'https://example.org/s?a=1&b=2'
	option update_interval '12h'
	option fetch_via 'proxy'
	option ua 'agent/1'
	option hwid 'auto'
	option device_os 'Linux'
	option ver_os '6.1'
	option device_model 'R1'
	list header 'X-A: 1'
	list header 'X-B: 2'

config node 'n'
	option name 'n1'
	option enabled '0'
	option uri 'vless://id@h:443#x'

config group
	option name 'g'
	option source 'manual'
	option subscription 's1'
	list node 'n1'
	list node 'n2'
	option strategy 'random'
	list include ' ^HK '
	list include '  '
	list exclude 'test'
	option probe_url 'http://probe.example/'
	option probe_interval '5m'

config chain
	option name 'c'
	list hop 'node:n1'
	list hop 'group:g'

config egress
	option name 'e'
	option type 'interface'
	option interface 'wg0'
	option target 'node:n1'

config ruleset
	option name 'rs'
	option type 'ipcidr'
	option source 'file'
	option url 'http://lists.example/l.txt'
	option path '/etc/xray/l.txt'
	option format 'json'
	option update_interval '1d'
	list entry '10.0.0.0/8'
	list entry 'fc00::/7'

config rule
	option name 'kids'
	option enabled 'no'
	option order '-5'
	list src '192.168.1.50'
	list src 'aa:bb:cc:dd:ee:ff'
	list dst_domain 'example.com'
	list dst_ruleset 'rs'
	list dst_ip '1.1.1.1'
	option dst_port '80,443'
	option proto 'tcp'
	option target 'group:g'
	option egress 'e'
	option kill 'open'

config resolver 'sec'
	option name 'dns1'
	option type 'doh'
	option address 'https://dns.example/dns-query'
	option detour 'direct'

config dns_rule
	option order '3'
	list match_domain 'example.com'
	list match_src '192.168.1.0/24'
	option resolver 'dns1'
)");
  Model want;
  // The mark 0x100 is read as hexadecimal, giving 256, while 300 is decimal. The last three fields
  // have no option in the text and keep their defaults.
  want.Globals = {false, "debug", "open", "fakeip", false, 256, 300, 45, "r9", "", "", kDefaultDevicePorts};
  // The text spells false as off, 0, false and disabled, and each must be understood.
  want.Inbounds = {{"lan", false, "lan0", 7000, false, false, false}};
  want.Subscriptions = {{"s1",
                         false,
                         "https://example.org/s?a=1&b=2",
                         "12h",
                         "proxy",
                         "agent/1",
                         "auto",
                         "Linux",
                         "6.1",
                         "R1",
                         {"X-A: 1", "X-B: 2"}}};
  // The name comes from the option, n1, not from the section, n. The last three fields are not set
  // by the text, so they stay empty and false.
  want.Nodes = {{"n1", false, "vless://id@h:443#x", "", "", false}};
  // The include entry keeps its outer spaces, while the entry made only of spaces is dropped.
  want.Groups = {
      {"g", "manual", "s1", {"n1", "n2"}, "random", {" ^HK "}, {"test"}, "http://probe.example/", "5m"}};
  want.Chains = {{"c", {"node:n1", "group:g"}}};
  want.Egresses = {{"e", "interface", "wg0", "node:n1"}};
  want.Rulesets = {{"rs",
                    "ipcidr",
                    "file",
                    "http://lists.example/l.txt",
                    "/etc/xray/l.txt",
                    "json",
                    "1d",
                    {"10.0.0.0/8", "fc00::/7"}}};
  // The order may be negative, and dst_port stays the text as written, not a list of numbers.
  want.Rules = {{"kids",
                 false,
                 -5,
                 {"192.168.1.50", "aa:bb:cc:dd:ee:ff"},
                 {"example.com"},
                 {"rs"},
                 {"1.1.1.1"},
                 "80,443",
                 "tcp",
                 "group:g",
                 "e",
                 "open",
                 ""}};
  // The name option wins over the section name sec, which would be used only without it.
  want.Resolvers = {{"dns1", "doh", "https://dns.example/dns-query", "direct"}};
  want.DNSRules = {{3, {"example.com"}, {"192.168.1.0/24"}, "dns1"}};

  // Comparing kind by kind lets a failure name the kind and print its records through PrintTo.
  EXPECT_EQ(m.Globals, want.Globals);
  EXPECT_EQ(m.Inbounds, want.Inbounds);
  EXPECT_EQ(m.Subscriptions, want.Subscriptions);
  EXPECT_EQ(m.Nodes, want.Nodes);
  EXPECT_EQ(m.Groups, want.Groups);
  EXPECT_EQ(m.Chains, want.Chains);
  EXPECT_EQ(m.Egresses, want.Egresses);
  EXPECT_EQ(m.Rulesets, want.Rulesets);
  EXPECT_EQ(m.Rules, want.Rules);
  EXPECT_EQ(m.Resolvers, want.Resolvers);
  EXPECT_EQ(m.DNSRules, want.DNSRules);
}

// A section without options still yields a record, with an empty name where none is given; nothing
// is refused at this stage. The expected records are positional, so a field inserted in the middle
// of a struct shifts the values after it.
TEST(ParseUCIExport, SectionsWithoutOptionsTakeDefaults) {
  Model m = parseOK(
      "config globals\nconfig inbound\nconfig subscription\nconfig node 'named'\nconfig group\n"
      "config chain\nconfig egress\nconfig ruleset\nconfig rule\nconfig resolver 'r1'\nconfig resolver\n"
      "config dns_rule\n");
  EXPECT_EQ(m.Globals, (Globals{true, "warning", "closed", "nftset", true, 8192, 8192, 0, "", "", "",
                                kDefaultDevicePorts}));
  // An inbound without options listens on port 12345 with TCP, UDP and sniffing on.
  EXPECT_EQ(m.Inbounds, (std::vector<Inbound>{{"", true, "", 12345, true, true, true}}));
  EXPECT_EQ(m.Subscriptions,
            (std::vector<Subscription>{{"", true, "", "", "direct", "", "", "", "", "", {}}}));
  // The section name is not the node's name.
  EXPECT_EQ(m.Nodes, (std::vector<Node>{{"", true, "", "", "", false}}));
  EXPECT_EQ(m.Groups, (std::vector<Group>{{"", "subscription", "", {}, "leastping", {}, {}, kProbe, "60s"}}));
  EXPECT_EQ(m.Chains, (std::vector<Chain>{{"", {}}}));
  EXPECT_EQ(m.Egresses, (std::vector<Egress>{{"", "direct", "", ""}}));
  EXPECT_EQ(m.Rulesets, (std::vector<Ruleset>{{"", "domain", "inline", "", "", "plain", "", {}}}));
  // An absent kill option reads as "default", not as an empty string.
  EXPECT_EQ(m.Rules, (std::vector<Rule>{{"", true, 0, {}, {}, {}, {}, "", "", "", "", "default", ""}}));
  // A resolver falls back to its section name, empty for an anonymous one.
  EXPECT_EQ(m.Resolvers, (std::vector<Resolver>{{"r1", "plain", "", ""}, {"", "plain", "", ""}}));
  EXPECT_EQ(m.DNSRules, (std::vector<DNSRule>{{0, {}, {}, ""}}));
}

// An empty value counts as absent and gives the default, and so does a number that cannot be read.
// A flag is different: a word that is not known means false, even where the default is true.
TEST(ParseUCIExport, EmptyValuesAndBadNumbers) {
  Model m = parseOK(R"(
config globals
	option enabled ''
	option loglevel ''
	option ipv6 ''
	option fwmark_base 'lots'
	option table_base ''
	option confirm_timeout 'soon'
config inbound
	option name 'a'
	option tproxy_port 'port'
	option tcp ''
	option udp 'maybe'
config group
	list include '  '
	list include '	'
	option strategy ''
	option probe_url ''
config egress
	option type ''
config rule
	option order '1.5'
	option kill ''
	option enabled 'YES'
config resolver 'sec'
	option name ''
	option type ''
config dns_rule
	option order 'x'
)");
  // Each option of the section is empty or unreadable, so nothing may differ from the defaults.
  EXPECT_EQ(m.Globals, defaultGlobals());
  ASSERT_EQ(m.Inbounds.size(), 1u);
  // The port "port" falls back to 12345, the empty tcp gives its default true, and "maybe" makes
  // udp false.
  EXPECT_EQ(m.Inbounds[0], (Inbound{"a", true, "", 12345, true, false, true}));
  ASSERT_EQ(m.Groups.size(), 1u);
  // One entry is spaces and the other a tab; both are blank and are dropped.
  EXPECT_EQ(m.Groups[0].Include, Strings{});
  EXPECT_EQ(m.Groups[0].Strategy, "leastping");
  EXPECT_EQ(m.Groups[0].ProbeURL, kProbe);
  ASSERT_EQ(m.Egresses.size(), 1u);
  EXPECT_EQ(m.Egresses[0].Type, "direct");
  ASSERT_EQ(m.Rules.size(), 1u);
  // "1.5" is refused as a whole and gives 0; it is not cut to 1.
  EXPECT_EQ(m.Rules[0].Order, 0);
  EXPECT_EQ(m.Rules[0].Kill, "default");
  // Flag words are read in any case, so "YES" is true.
  EXPECT_TRUE(m.Rules[0].Enabled);
  ASSERT_EQ(m.Resolvers.size(), 1u);
  // An empty name option is treated like a missing one, so the section name is taken.
  EXPECT_EQ(m.Resolvers[0], (Resolver{"sec", "plain", "", ""}));
  ASSERT_EQ(m.DNSRules.size(), 1u);
  EXPECT_EQ(m.DNSRules[0].Order, 0);
}

// A later section changes what it sets and keeps most of what came before, but confirm_timeout and
// resolver_fallback are taken from the last section alone and fall back to 0 and empty when it
// lacks them.
TEST(ApplyGlobals, LaterSectionsBuildOnEarlierOnes) {
  struct Case {
    std::string name;
    std::string text;
    Globals want;
  };
  // In the fourth case the second section sets only dns_mode: loglevel stays debug and table_base
  // stays 9, while the timeout 30 and the resolver r are gone. In the sixth, 0x10 (16) survives
  // the unreadable "x" after it.
  const Case cases[] = {
      {"kill switch and hex mark",
       "config globals\n\toption kill_switch 'open'\n\toption fwmark_base '0x100'\n",
       {true, "warning", "open", "nftset", true, 256, 8192, 0, "", "", "", kDefaultDevicePorts}},
      {"enabled off",
       "config globals\n\toption enabled 'off'\n",
       {false, "warning", "closed", "nftset", true, 8192, 8192, 0, "", "", "", kDefaultDevicePorts}},
      {"enabled 0",
       "config globals\n\toption enabled '0'\n",
       {false, "warning", "closed", "nftset", true, 8192, 8192, 0, "", "", "", kDefaultDevicePorts}},
      {"second section lacks loglevel and confirm_timeout",
       "config globals\n\toption loglevel 'debug'\n\toption confirm_timeout '30'\n"
       "\toption resolver_fallback 'r'\n\toption table_base '9'\n"
       "config globals\n\toption dns_mode 'fakeip'\n",
       {true, "debug", "closed", "fakeip", true, 8192, 9, 0, "", "", "", kDefaultDevicePorts}},
      {"second section overrides",
       "config globals\n\toption ipv6 '0'\nconfig globals\n\toption ipv6 '1'\n",
       {true, "warning", "closed", "nftset", true, 8192, 8192, 0, "", "", "", kDefaultDevicePorts}},
      {"bad number keeps the earlier value",
       "config globals\n\toption fwmark_base '0x10'\nconfig globals\n\toption fwmark_base 'x'\n",
       {true, "warning", "closed", "nftset", true, 16, 8192, 0, "", "", "", kDefaultDevicePorts}},
      {"other sections in between",
       "config globals\n\toption loglevel 'info'\nconfig rule\nconfig globals\n\toption confirm_timeout "
       "'-7'\n",
       {true, "info", "closed", "nftset", true, 8192, 8192, -7, "", "", "", kDefaultDevicePorts}},
  };
  for (const Case& c : cases) {
    Model m = parseOK(c.text);
    EXPECT_EQ(m.Globals, c.want) << c.name;
  }

  // Directly on a Globals that is not the default.
  Globals g = defaultGlobals();
  // Three fields get values that are not defaults, to tell keeping from resetting: the log level
  // must survive, the other two must not.
  g.LogLevel = "error";
  g.ConfirmTimeout = 10;
  g.ResolverFallback = "old";
  // The section carries a single option, ipv6, and no lists.
  uciSection s{"globals", "", {{"ipv6", "0"}}, {}};
  applyGlobals(g, s);
  EXPECT_EQ(
      g, (Globals{true, "error", "closed", "nftset", false, 8192, 8192, 0, "", "", "", kDefaultDevicePorts}));
}

TEST(ParseUCIExport, TypesOrderAndKinds) {
  Model m = parseOK(
      "config Rule\n\toption name 'upper'\n"
      "config rules\n\toption name 'plural'\n"
      "config 'rule'\n\toption name 'quoted type'\n"
      "config rule 'b'\n\toption name 'x'\n\toption order '2'\n"
      "config rule 'a'\n\toption name 'x'\n\toption order '1'\n"
      "config node\n\tlist name 'as list'\n\toption uri 'u'\n"
      "config group\n\toption node 'as option'\n\toption name 'g'\n");
  // Unknown types (case differs, quoted) are skipped; duplicates stay; no sorting.
  ASSERT_EQ(m.Rules.size(), 2u);
  // The rule with order 2 stands first in the text and stays first; whoever needs the rules by
  // order has to sort them.
  EXPECT_EQ(m.Rules[0].Order, 2);
  EXPECT_EQ(m.Rules[1].Order, 1);
  EXPECT_EQ(m.Rules[0].Name, "x");
  EXPECT_EQ(m.Rules[1].Name, "x");
  // An option given as a list (or the reverse) is not read.
  ASSERT_EQ(m.Nodes.size(), 1u);
  // For a node a list in place of an option leaves the field at its default. Rules are treated
  // otherwise, as the next test shows.
  EXPECT_EQ(m.Nodes[0].Name, "");
  EXPECT_EQ(m.Nodes[0].URI, "u");
  ASSERT_EQ(m.Groups.size(), 1u);
  EXPECT_EQ(m.Groups[0].Nodes, Strings{});
}

// A rule option in the other form than expected is read, never dropped:
// dropping it would drop a condition and widen the rule.
TEST(ParseUCIExport, RuleOptionsInTheOtherForm) {
  // The section name r1 is fixed, as messages about a rule without a usable name quote it. An
  // empty Rule is returned when nothing was parsed, so the index is never out of range.
  auto rule = [](std::string body) {
    Model m = parseOK("config rule 'r1'\n" + body);
    EXPECT_EQ(m.Rules.size(), 1u);
    return m.Rules.empty() ? Rule{} : m.Rules[0];
  };
  // Builds an expected rule from a default one, so each case names only the fields it changes and
  // checks that the others stay untouched. This relies on a default Rule holding what the parser
  // gives for absent options.
  auto with = [](auto set) {
    Rule r;
    set(r);
    return r;
  };
  struct Case {
    const char* what;
    std::string body;
    Rule want;
  };
  const Case cases[] = {
      {"options where lists are expected are one-element lists",
       "\toption name 'kids'\n\toption src '192.168.1.5'\n\toption dst_domain 'example.com'\n"
       "\toption dst_ip '203.0.113.0/24'\n\toption dst_ruleset 'ads'\n\toption target 'block'\n",
       with([](Rule& r) {
         r.Name = "kids";
         r.Src = {"192.168.1.5"};
         r.DstDomain = {"example.com"};
         r.DstIP = {"203.0.113.0/24"};
         r.DstRuleset = {"ads"};
         r.Target = "block";
       })},
      {"an empty option is an empty list", "\toption src ''\n", Rule{}},
      {"ports and protocols given as lists are all their values",
       "\tlist dst_port '80'\n\tlist dst_port ' 8080-8090 '\n\tlist proto 'tcp'\n\tlist proto 'udp'\n",
       with([](Rule& r) {
         // List values are trimmed and joined with commas: "80" and " 8080-8090 " become
         // "80,8080-8090", the form a single option would have.
         r.DstPort = "80,8080-8090";
         r.Proto = "tcp,udp";
       })},
      {"an option followed by list lines reads as uci reads it",
       "\toption dst_port '80'\n\tlist dst_port '81'\n\toption src 'a'\n\tlist src 'b'\n", with([](Rule& r) {
         // The option's value comes first and the list values follow, so neither line hides the
         // other.
         r.DstPort = "80,81";
         r.Src = {"a", "b"};
       })},
      {"one value given as a list",
       "\tlist target 'group:eu'\n\tlist enabled '0'\n\tlist order '5'\n\tlist kill 'open'\n"
       "\tlist egress 'wan2'\n\tlist egress 'wan2'\n\tlist name 'n'\n",
       with([](Rule& r) {
         r.Name = "n";
         r.Enabled = false;
         r.Order = 5;
         r.Target = "group:eu";
         r.Kill = "open";
         // The same value listed twice counts as one, so this rule is not refused.
         r.Egress = "wan2";
       })},
      {"several values where one is expected refuse the rule",
       "\toption name 'kids'\n\tlist target 'block'\n\tlist target 'direct'\n\toption dst_domain 'x.com'\n",
       with([](Rule& r) {
         r.Name = "kids";
         r.DstDomain = {"x.com"};
         // The rule is kept with its reason in Invalid instead of being dropped. The conflicting
         // target stays empty, and neither of its two values is picked, while the other options
         // are still read.
         r.Invalid = "rule \"kids\": option \"target\" holds 2 values where one is expected";
       })},
      {"a rule without a usable name is named by its section",
       "\tlist name 'a'\n\tlist name 'b'\n\tlist enabled '1'\n\tlist enabled '0'\n", with([](Rule& r) {
         // The name cannot be used, so the message falls back to r1. Only the first conflict is
         // reported: enabled holds two values as well, and its field keeps the default.
         r.Invalid = "rule \"r1\": option \"name\" holds 2 values where one is expected";
       })},
  };
  for (const Case& c : cases) EXPECT_EQ(rule(c.body), c.want) << c.what;
}

TEST(ParseUCIExport, EmptyExportIsTheDefaultModel) {
  Model def;
  // Only the globals have to be filled in; all the record lists of the expected model stay empty.
  def.Globals = defaultGlobals();
  for (std::string text : {"", "package xray\n", "package xray\n\n# nothing\n", "\r\n"}) {
    auto m = ParseUCIExport(text);
    ASSERT_TRUE(m.has_value()) << quote(text);
    EXPECT_EQ(*m, def) << quote(text);
  }
}

// One bad line refuses the whole export, even when valid sections stand before it.
TEST(ParseUCIExport, ReaderErrorsUnchanged) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"package xray\n\toption a 'b'\n", "line 2: option outside config"},
      {"# c\n\n\nlist a 'b'\nconfig x\n", "line 4: list outside config"},
      {"config node\n\toption name 'a'\nconfig node\n\toption uri '" + std::string(kMaxUCILine, 'x') + "'\n",
       "token too long"},
  };
  for (const Case& c : cases) {
    auto m = ParseUCIExport(c.text);
    // Only the first 40 characters are printed, because the last case holds a line longer than the
    // limit.
    ASSERT_FALSE(m.has_value()) << quote(c.text.substr(0, 40));
    EXPECT_EQ(m.error().message, c.want);
  }
}

TEST(ParseUCIExport, LongValueBelowTheLimit) {
  // The line is a tab, the 12 characters up to and including the opening quote, the value and the
  // closing quote: 14 more than the value, so it ends 6 below the limit.
  std::string uri(kMaxUCILine - 20, 'u');
  Model m = parseOK("config node\n\toption uri '" + uri + "'\n");
  ASSERT_EQ(m.Nodes.size(), 1u);
  EXPECT_EQ(m.Nodes[0].URI, uri);
}

// ReadUCI against a stand-in `uci` found on PATH.
class ReadUCITest : public ::testing::Test {
 protected:
  // PATH is replaced, not extended, so a uci installed on the machine cannot be found and only the
  // script in the new directory can run.
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/tv-uci-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    oldPath_ = path ? path : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  // The environment belongs to the whole process; without this, later tests would search a
  // directory that no longer exists.
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // Writes the script, which first saves its arguments one per line next to itself and then runs
  // the body. Bodies keep to what the shell has built in, such as echo, printf and exit, since
  // PATH holds nothing but this directory.
  void fakeUci(const std::string& body) {
    std::string p = dir_ + "/uci";
    // The temporary stream closes the file at the end of the statement, so the script is complete,
    // and not open for writing, when it is run.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  // Gives what the last run of the script was called with, or an empty string if it never ran.
  std::string args() {
    std::ifstream f(dir_ + "/uci.args");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir_;
  std::string oldPath_;
};

TEST_F(ReadUCITest, ParsesStandardOutputOnly) {
  // The line on standard error would not parse as UCI, so mixing the two streams would make this
  // fail.
  fakeUci(
      "echo \"uci: noise on stderr\" >&2\nprintf \"package xray\\n\\nconfig node\\n\\toption name "
      "'n1'\\n\"\n");
  RealSystem sys;
  auto m = ReadUCI(sys);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  // The exact arguments and their order are part of the check, as the script would give the same
  // output for others.
  EXPECT_EQ(args(), "-q\nexport\nxray\n");
  ASSERT_EQ(m->Nodes.size(), 1u);
  EXPECT_EQ(m->Nodes[0].Name, "n1");
}

TEST_F(ReadUCITest, Failures) {
  RealSystem sys;
  // No script has been written yet, so the search of PATH finds nothing.
  auto missing = ReadUCI(sys);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "uci export xray: exec: \"uci\": executable file not found in $PATH");

  // Standard output holds a valid section, but the exit status decides: the output is discarded,
  // and the text from standard error is not put into the message.
  fakeUci("echo 'config node'\necho 'uci: Entry not found' >&2\nexit 1\n");
  auto failed = ReadUCI(sys);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "uci export xray: exit status 1");

  fakeUci("printf 'package xray\\noption x y\\n'\n");
  auto bad = ReadUCI(sys);
  ASSERT_FALSE(bad.has_value());
  // An error in the text itself comes without the "uci export xray" prefix, which marks failures
  // to run the command.
  EXPECT_EQ(bad.error().message, "line 2: option outside config");
}

// A report's spent budget: uci is not run, and the message says why.
TEST(ReadUCI, UnderSpentBudget) {
  RecordingSystem inner;
  BudgetedSystem sys(inner, 1, 2);
  // The clock is moved after the budgeted system is built, so the time counts against its budget.
  inner.monotonic = 1000;
  auto m = ReadUCI(sys);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "uci export xray: skipped: report time limit reached");
  // The refusal happens before the inner system is reached, so no command is recorded.
  EXPECT_TRUE(inner.ran.empty());
}

}  // namespace
}  // namespace tovrask
