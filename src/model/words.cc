// The decoding of every mode word: the one place that says which words are
// compared after lower-casing and which exactly.
#include "model/words.h"

#include "model/values.h"
#include "platform/text.h"

namespace tovrask {

// The split is at the first colon only, so " node:a:b " gives Node with the name "a:b", and a bare
// "block" gives Block with an empty name.
TargetRef decodeTarget(std::string_view text) {
  auto [kind, name] = splitTarget(text);
  // Direct is the starting kind, so a kind that matches no branch below still keeps its name:
  // "Node:a" becomes Direct with "a". Only `name` is moved from; `kind` stays valid for the
  // comparisons.
  TargetRef t{TargetKind::Direct, std::move(name)};
  // Exact: kinds are not case-folded.
  if (kind == "node") {
    t.kind = TargetKind::Node;
  } else if (kind == "group") {
    t.kind = TargetKind::Group;
  } else if (kind == "chain") {
    t.kind = TargetKind::Chain;
  } else if (kind == "block") {
    t.kind = TargetKind::Block;
  }
  return t;
}

BalancerStrategy decodeStrategy(std::string_view text) {
  // Exact: only this spelling goes without a balancer.
  if (text == "single") return BalancerStrategy::Single;
  // "Single" reaches this point, becomes "single" and matches none of the words below, so it ends
  // as Unknown. The text is not trimmed: " random" is Unknown too.
  std::string s = toLower(text);
  if (s == "leastping") return BalancerStrategy::LeastPing;
  if (s == "random") return BalancerStrategy::Random;
  if (s == "roundrobin") return BalancerStrategy::RoundRobin;
  if (s == "leastload") return BalancerStrategy::LeastLoad;
  if (s == "failover") return BalancerStrategy::Failover;
  return BalancerStrategy::Unknown;
}

GroupSource decodeGroupSource(std::string_view text) {
  return text == "manual" ? GroupSource::Manual : GroupSource::Subscription;  // exact
}

EgressType decodeEgressType(std::string_view text) {
  std::string t = toLower(text);
  // `t` picks the branch and the untouched `text` then tells the spellings apart: "Proxy" gives
  // ProxyOtherCase, while "proxy " with a trailing space fails both and falls to Direct.
  if (t == "proxy") return text == "proxy" ? EgressType::Proxy : EgressType::ProxyOtherCase;
  if (t == "block") return EgressType::Block;
  if (t == "interface") return EgressType::Interface;
  if (t == "tunnel") return EgressType::Tunnel;
  return EgressType::Direct;
}

RulesetType decodeRulesetType(std::string_view text) {
  return text == "ipcidr" ? RulesetType::IPCIDR : RulesetType::Domain;  // exact
}

RulesetSource decodeRulesetSource(std::string_view text) {
  return text == "file" ? RulesetSource::File : RulesetSource::Inline;  // exact
}

KillSwitchMode decodeKillSwitch(std::string_view text) {
  // A misspelt word fails closed: " Open " opens, "opened" does not.
  return toLower(trimSpace(text)) == "open" ? KillSwitchMode::Open : KillSwitchMode::Closed;
}

CoreDownMode decodeCoreDown(std::string_view text) {
  std::string k = toLower(trimSpace(text));
  if (k.empty()) return CoreDownMode::FollowKillSwitch;
  return k == "open" ? CoreDownMode::Open : CoreDownMode::Closed;
}

IPv6PolicyMode decodeIPv6Policy(std::string_view text) {
  std::string p = toLower(trimSpace(text));
  if (p == "proxy") return IPv6PolicyMode::Proxy;
  if (p == "direct") return IPv6PolicyMode::Direct;
  if (p == "reject") return IPv6PolicyMode::Reject;
  return IPv6PolicyMode::FollowIPv6;
}

RuleKill decodeRuleKill(std::string_view text) {
  std::string k = toLower(trimSpace(text));
  if (k == "open") return RuleKill::Open;
  if (k == "closed") return RuleKill::Closed;
  return RuleKill::Global;
}

DNSModeKind decodeDNSMode(std::string_view text) {
  // Case is folded but white space counts, unlike in the kill switch words: "FakeIP" matches, "
  // fakeip" is Normal.
  return toLower(text) == "fakeip" ? DNSModeKind::FakeIP : DNSModeKind::Normal;
}

ResolverType decodeResolverType(std::string_view text) {
  std::string t = toLower(text);
  if (t == "doh") return ResolverType::DoH;
  if (t == "dot") return ResolverType::DoT;
  if (t == "local") return ResolverType::Local;
  if (t == "fakeip") return ResolverType::FakeIP;
  return ResolverType::Plain;
}

DNSRuleAction decodeDNSRuleResolver(std::string_view text) {
  // The result carries no resolver name; for Resolve the caller takes it from the word's text.
  // "Block" in any case is reserved and cannot select a resolver.
  return toLower(text) == "block" ? DNSRuleAction::Block : DNSRuleAction::Resolve;
}

FetchRoute decodeFetchVia(std::string_view text) {
  return toLower(text) == "proxy" ? FetchRoute::Proxy : FetchRoute::Direct;
}

}  // namespace tovrask
