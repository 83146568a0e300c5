// Mode words: which spellings mean what, and that a word set by hand is
// decoded like one the mapping reads.
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "model/model.h"
#include "model/uci.h"
#include "platform/json.h"

namespace tovrask {
namespace {

// Checks how each mode word type turns text into an enum value, and that the text itself is kept.
// Most tests feed a table of spellings to expectDecoded, which builds a word from each row and
// compares both value() and text(). The later tests go further: two helpers combine a pair of
// Globals options into one decision, targets split into a kind and a name, and words read from a
// UCI export are compared with the same rules as words assigned in code.
template <class W>
struct Case {
  const char* text;
  // The enum that value() returns, with const and reference stripped so the row owns a plain copy;
  // declval names the type without constructing a W.
  std::remove_cvref_t<decltype(std::declval<W>().value())> want;
};

// Callers must name W, as it cannot be deduced from nested braces; N comes from the number of
// rows.
template <class W, size_t N>
void expectDecoded(const Case<W> (&cases)[N]) {
  for (const auto& c : cases) {
    // Copy-initialisation, so this also requires the word type to convert implicitly from a C
    // string.
    W w = c.text;
    EXPECT_EQ(w.value(), c.want) << "'" << c.text << "'";
    // Holds for fallback rows too: " single" decodes to Unknown but keeps its leading space.
    EXPECT_EQ(w.text(), c.text);
  }
}

TEST(Words, ExactWords) {
  // Compared as written: another letter case is another word.
  expectDecoded<StrategyWord>({{"single", BalancerStrategy::Single},
                               {"Single", BalancerStrategy::Unknown},
                               {"SINGLE", BalancerStrategy::Unknown},
                               {" single", BalancerStrategy::Unknown}});
  // There is no Unknown here: a spelling that fails to match gives the same value as an empty
  // option.
  expectDecoded<GroupSourceWord>({{"manual", GroupSource::Manual},
                                  {"Manual", GroupSource::Subscription},
                                  {"subscription", GroupSource::Subscription},
                                  {"", GroupSource::Subscription}});
  expectDecoded<RulesetTypeWord>(
      {{"ipcidr", RulesetType::IPCIDR}, {"IPCIDR", RulesetType::Domain}, {"domain", RulesetType::Domain}});
  expectDecoded<RulesetSourceWord>(
      {{"file", RulesetSource::File}, {"File", RulesetSource::Inline}, {"inline", RulesetSource::Inline}});
}

TEST(Words, LowerCasedWords) {
  // Together with the exact table above, this shows two rules in one type: "single" must match in
  // case, while the other strategies match in any case.
  expectDecoded<StrategyWord>({{"LeastPing", BalancerStrategy::LeastPing},
                               {"RANDOM", BalancerStrategy::Random},
                               {"roundRobin", BalancerStrategy::RoundRobin},
                               {"leastload", BalancerStrategy::LeastLoad},
                               {"FailOver", BalancerStrategy::Failover},
                               {" random", BalancerStrategy::Unknown},  // not trimmed
                               {"", BalancerStrategy::Unknown}});
  // Only lower-case "proxy" gives Proxy; other casings get a value of their own, so code switching
  // on the type must handle both. Unmatched words become Direct.
  expectDecoded<EgressTypeWord>({{"proxy", EgressType::Proxy},
                                 {"Proxy", EgressType::ProxyOtherCase},
                                 {"PROXY", EgressType::ProxyOtherCase},
                                 {"Block", EgressType::Block},
                                 {"INTERFACE", EgressType::Interface},
                                 {"Tunnel", EgressType::Tunnel},
                                 {"direct", EgressType::Direct},
                                 {" tunnel", EgressType::Direct},
                                 {"carrier-pigeon", EgressType::Direct}});
  expectDecoded<DNSModeWord>(
      {{"FakeIP", DNSModeKind::FakeIP}, {"nftset", DNSModeKind::Normal}, {"fakeip ", DNSModeKind::Normal}});
  expectDecoded<ResolverTypeWord>({{"DoH", ResolverType::DoH},
                                   {"DOT", ResolverType::DoT},
                                   {"Local", ResolverType::Local},
                                   {"fakeIP", ResolverType::FakeIP},
                                   {"udp", ResolverType::Plain},
                                   {"", ResolverType::Plain}});
  // The whole word must match: neither a trailing space nor a longer word starting with "block"
  // blocks.
  expectDecoded<DNSRuleResolverWord>({{"Block", DNSRuleAction::Block},
                                      {"block ", DNSRuleAction::Resolve},
                                      {"blocker", DNSRuleAction::Resolve}});
  expectDecoded<FetchViaWord>({{"Proxy", FetchRoute::Proxy},
                               {"direct", FetchRoute::Direct},
                               {"socks", FetchRoute::Direct},
                               {"", FetchRoute::Direct}});
}

TEST(Words, KillWordsAreTrimmedAndLowerCased) {
  expectDecoded<KillSwitchWord>({{" Open\t", KillSwitchMode::Open},
                                 {"OPEN", KillSwitchMode::Open},
                                 {"off", KillSwitchMode::Closed},
                                 {"opened", KillSwitchMode::Closed},
                                 {"", KillSwitchMode::Closed}});
  // Unlike the global switch, an unmatched word here is Global rather than Closed, so "closed" has
  // to be recognised explicitly.
  expectDecoded<RuleKillWord>({{" OPEN ", RuleKill::Open},
                               {"Closed", RuleKill::Closed},
                               {"default", RuleKill::Global},
                               {"", RuleKill::Global}});
}

// What the kernel does while no core listens, and what IPv6 does: the
// option when it names a mode, else the option it follows.
TEST(Words, CoreDownAndIPv6PolicyFollowTheirOlderOptions) {
  // Only an empty core_down follows the kill switch. Unrecognised text closes even when the switch
  // is open, as in "open" / "clsoed". With "bogus" and an empty core_down, the switch itself
  // decodes to Closed, so the result is closed.
  struct {
    const char* killSwitch;
    const char* coreDown;
    bool closed;
  } down[] = {
      {"closed", "", true},      {"open", "", false},      {"open", " Closed ", true},
      {"closed", "OPEN", false}, {"open", "clsoed", true},  // a typo leaks nothing
      {"bogus", "", true},
  };
  for (const auto& c : down) {
    Globals g;
    g.KillSwitch = c.killSwitch;
    g.CoreDown = c.coreDown;
    EXPECT_EQ(coreDownClosed(g), c.closed) << c.killSwitch << " / " << c.coreDown;
  }
  // An unrecognised policy follows the IPv6 flag, just as an empty one does: "refuse" gives Proxy
  // when the flag is true and Direct when it is false.
  struct {
    bool ipv6;
    const char* policy;
    IPv6Handling want;
  } v6[] = {
      {true, "", IPv6Handling::Proxy},        {false, "", IPv6Handling::Direct},
      {false, "Proxy", IPv6Handling::Proxy},  {true, " direct", IPv6Handling::Direct},
      {true, "REJECT", IPv6Handling::Reject}, {false, "reject", IPv6Handling::Reject},
      {true, "refuse", IPv6Handling::Proxy},  {false, "refuse", IPv6Handling::Direct},
  };
  for (const auto& c : v6) {
    Globals g;
    g.IPv6 = c.ipv6;
    g.IPv6Policy = c.policy;
    EXPECT_EQ(ipv6Policy(g), c.want) << c.ipv6 << " / " << c.policy;
  }
  // Two globals sections fill one Globals: the second sets only kill_switch, and the values from
  // the first must survive it.
  auto m = ParseUCIExport(
      "config globals\n\toption core_down 'open'\n\toption ipv6_policy 'reject'\n"
      "config globals\n\toption kill_switch 'open'\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Globals.CoreDown, "open");
  EXPECT_EQ(m->Globals.IPv6Policy.value(), IPv6PolicyMode::Reject);
}

// Outer spaces are trimmed, then the first colon splits kind from name, so "node:a:b" has the name
// "a:b". An unknown kind becomes Direct yet keeps its name, and "node:" is a Node with an empty
// name, so neither part vouches for the other.
TEST(Words, TargetKindsAreExact) {
  struct {
    const char* text;
    TargetKind kind;
    const char* name;
  } cases[] = {
      {"node:a:b", TargetKind::Node, "a:b"},   {" group:G ", TargetKind::Group, "G"},
      {"chain:c 1", TargetKind::Chain, "c 1"}, {"block", TargetKind::Block, ""},
      {"Block", TargetKind::Direct, ""},       {"NODE:a", TargetKind::Direct, "a"},
      {"direct", TargetKind::Direct, ""},      {"", TargetKind::Direct, ""},
      {":x", TargetKind::Direct, "x"},         {"node:", TargetKind::Node, ""},
  };
  for (const auto& c : cases) {
    TargetWord t = c.text;
    EXPECT_EQ(t.value().kind, c.kind) << "'" << c.text << "'";
    EXPECT_EQ(t.value().name, c.name) << "'" << c.text << "'";
  }
}

TEST(Words, SetByHandOrReadDecodeAlike) {
  auto m = ParseUCIExport(
      "config group\n\toption strategy 'Random'\n\toption source 'manual'\n"
      "config chain\n\tlist hop 'group:g'\n\tlist hop 'Node:x'\n"
      "config rule\n\toption target 'chain:c'\n");
  // Must stop the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Groups[0].Strategy.value(), BalancerStrategy::Random);
  EXPECT_EQ(m->Groups[0].Source.value(), GroupSource::Manual);
  EXPECT_EQ(m->Chains[0].Hops[0].value().kind, TargetKind::Group);
  EXPECT_EQ(m->Chains[0].Hops[1].value().kind, TargetKind::Direct);
  EXPECT_EQ(m->Rules[0].Target.value().kind, TargetKind::Chain);

  // The defaults are decoded too, and a later assignment decodes again.
  Group g;
  // Empty text would decode to Unknown, so this default comes from a strategy the field starts
  // with.
  EXPECT_EQ(g.Strategy.value(), BalancerStrategy::LeastPing);
  EXPECT_EQ(g.Source.value(), GroupSource::Subscription);
  g.Strategy = "single";
  EXPECT_EQ(g.Strategy.value(), BalancerStrategy::Single);
  Rule r;
  EXPECT_EQ(r.Kill.value(), RuleKill::Global);
  r.Kill = std::string(" closed ");
  EXPECT_EQ(r.Kill.value(), RuleKill::Closed);
  EXPECT_EQ(Globals{}.KillSwitch.value(), KillSwitchMode::Closed);
}

TEST(Words, ShownAsWritten) {
  Globals g;
  g.KillSwitch = " Open ";
  // JSON gets the written text, spaces included, not the decoded mode.
  Json doc = {{"kill", g.KillSwitch}, {"mode", g.DNSMode}};
  EXPECT_EQ(jsonDump(doc, JsonStyle::Compact), R"({"kill":" Open ","mode":"nftset"})");
  // Comparison with a string uses the raw text, so " Open " differs from "open" although both
  // decode to Open; tests of the mode need value().
  EXPECT_EQ(g.KillSwitch, " Open ");
  EXPECT_NE(g.KillSwitch, "open");
}

}  // namespace
}  // namespace tovrask
