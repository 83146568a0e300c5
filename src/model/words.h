// Mode words: option texts that choose one of a few behaviours (a balancing
// strategy, an egress type, a kill switch, the kind of a target, ...). Each
// is decoded once, when it is set (the mapping sets it while the Model is
// built), into a typed value that the generator and the others switch on;
// the text stays as written for what reports and messages show. Which words
// are compared exactly and which after lower-casing is decided in words.cc
// and nowhere else.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrask {

// A word as written and what it means. Setting the text decodes it, so the
// two never disagree, also in records built by hand.
template <class V, V (*Decode)(std::string_view)>
class Word {
 public:
  Word() : Word(std::string()) {}
  Word(std::string text) : text_(std::move(text)), value_(Decode(text_)) {}
  Word(const char* text) : Word(std::string(text)) {}
  Word(std::string_view text) : Word(std::string(text)) {}

  const std::string& text() const { return text_; }
  const V& value() const { return value_; }
  // The text, where the word is a name or is shown as written.
  operator const std::string&() const { return text_; }

  // As written: the value follows from the text.
  friend bool operator==(const Word& a, const Word& b) { return a.text_ == b.text_; }
  friend bool operator==(const Word& a, const std::string& b) { return a.text_ == b; }
  friend bool operator==(const Word& a, std::string_view b) { return a.text_ == b; }
  friend bool operator==(const Word& a, const char* b) { return a.text_ == b; }
  friend std::ostream& operator<<(std::ostream& o, const Word& w) { return o << w.text_; }

 private:
  std::string text_;
  V value_;
};

// JSON holds a word as its text: reports show what was configured.
template <class J, class V, V (*D)(std::string_view)>
void to_json(J& j, const Word<V, D>& w) {
  j = w.text();
}

// A routing target or chain hop, "kind:name" as splitTarget reads it. The
// kind is compared exactly: "Node:a" and "BLOCK" are of no known kind and
// act as "direct".
enum class TargetKind { Direct, Node, Group, Chain, Block };
struct TargetRef {
  TargetKind kind = TargetKind::Direct;
  std::string name;
};
TargetRef decodeTarget(std::string_view text);
using TargetWord = Word<TargetRef, decodeTarget>;
using TargetList = std::vector<TargetWord>;

// Group.Strategy, lower-cased; Unknown for any other text (a leastPing
// balancer without observatory). Single only for "single" as written:
// "Single" is an unknown strategy and still gets a balancer.
enum class BalancerStrategy { Unknown, LeastPing, Random, RoundRobin, LeastLoad, Failover, Single };
BalancerStrategy decodeStrategy(std::string_view text);
using StrategyWord = Word<BalancerStrategy, decodeStrategy>;

// Group.Source: "manual" as written lists its nodes by hand; any other text
// takes the nodes of a subscription.
enum class GroupSource { Subscription, Manual };
GroupSource decodeGroupSource(std::string_view text);
using GroupSourceWord = Word<GroupSource, decodeGroupSource>;

// Egress.Type, lower-cased; Direct for any other text. A proxy egress whose
// type is not written exactly "proxy" (ProxyOtherCase) routes as one but
// does not count for the fallback of the group it leads to.
enum class EgressType { Direct, Block, Proxy, ProxyOtherCase, Interface, Tunnel };
EgressType decodeEgressType(std::string_view text);
using EgressTypeWord = Word<EgressType, decodeEgressType>;

// Ruleset.Type: "ipcidr" as written makes the entries addresses; any other
// text makes them domains.
enum class RulesetType { Domain, IPCIDR };
RulesetType decodeRulesetType(std::string_view text);
using RulesetTypeWord = Word<RulesetType, decodeRulesetType>;

// Ruleset.Source: "file" as written adds the lines of the list file; any
// other text keeps the inline entries only.
enum class RulesetSource { Inline, File };
RulesetSource decodeRulesetSource(std::string_view text);
using RulesetSourceWord = Word<RulesetSource, decodeRulesetSource>;

// Globals.KillSwitch, trimmed and lower-cased: open only for "open"; every
// other text, the empty one included, keeps it closed.
enum class KillSwitchMode { Closed, Open };
KillSwitchMode decodeKillSwitch(std::string_view text);
using KillSwitchWord = Word<KillSwitchMode, decodeKillSwitch>;

// Globals.CoreDown, trimmed and lower-cased: what LAN traffic that was to be
// diverted does while no core listens. Empty follows the kill switch; any
// other text than "open" is closed, the side that leaks nothing.
enum class CoreDownMode { FollowKillSwitch, Open, Closed };
CoreDownMode decodeCoreDown(std::string_view text);
using CoreDownWord = Word<CoreDownMode, decodeCoreDown>;

// Globals.IPv6Policy, trimmed and lower-cased: "proxy" intercepts IPv6,
// "direct" lets it bypass the proxy, "reject" refuses it. Empty, or any
// other text, follows the ipv6 switch, so that a configuration keeps the
// meaning it had.
enum class IPv6PolicyMode { FollowIPv6, Proxy, Direct, Reject };
IPv6PolicyMode decodeIPv6Policy(std::string_view text);
using IPv6PolicyWord = Word<IPv6PolicyMode, decodeIPv6Policy>;

// Rule.Kill, trimmed and lower-cased: "open" or "closed"; any other text
// follows the global switch.
enum class RuleKill { Global, Open, Closed };
RuleKill decodeRuleKill(std::string_view text);
using RuleKillWord = Word<RuleKill, decodeRuleKill>;

// Globals.DNSMode, lower-cased: "fakeip" is the fake-IP mode; every other
// text is the normal one.
enum class DNSModeKind { Normal, FakeIP };
DNSModeKind decodeDNSMode(std::string_view text);
using DNSModeWord = Word<DNSModeKind, decodeDNSMode>;

// Resolver.Type, lower-cased; Plain (the address as given) for any other text.
enum class ResolverType { Plain, DoH, DoT, Local, FakeIP };
ResolverType decodeResolverType(std::string_view text);
using ResolverTypeWord = Word<ResolverType, decodeResolverType>;

// DNSRule.Resolver: "block" lower-cased blocks the domains; any other text
// names a resolver, exactly.
enum class DNSRuleAction { Resolve, Block };
DNSRuleAction decodeDNSRuleResolver(std::string_view text);
using DNSRuleResolverWord = Word<DNSRuleAction, decodeDNSRuleResolver>;

// Subscription.FetchVia, lower-cased: "proxy" fetches through the local SOCKS5
// proxy; every other text fetches directly.
enum class FetchRoute { Direct, Proxy };
FetchRoute decodeFetchVia(std::string_view text);
using FetchViaWord = Word<FetchRoute, decodeFetchVia>;

}  // namespace tovrask
