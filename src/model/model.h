// The whole configuration of one run: the global settings and one ordered
// list of records per kind of UCI section. Records refer to each other by
// name only; names need not be unique and each consumer decides which record
// a name means. Mode words are held decoded beside their text (words.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/words.h"

namespace tovrask {

using StringList = std::vector<std::string>;

// A plain HTTP endpoint that answers GET /generate_204 with 204 and no body.
inline constexpr const char* kDefaultProbeURL = "http://www.gstatic.com/generate_204";

// The listener ports of the device classes (device_classes.h): above
// Linux's default range of local ports (32768-60999), so that no outgoing
// connection holds one of them.
inline constexpr const char* kDefaultDevicePorts = "61000-61255";

struct Globals {
  bool Enabled = true;
  std::string LogLevel = "warning";
  KillSwitchWord KillSwitch = "closed";
  DNSModeWord DNSMode = "nftset";
  bool IPv6 = true;
  uint32_t FwmarkBase = 8192;  // 0x2000
  uint32_t TableBase = 8192;
  int64_t ConfirmTimeout = 0;
  std::string ResolverFallback;
  CoreDownWord CoreDown;      // empty: follows KillSwitch (coreDownClosed)
  IPv6PolicyWord IPv6Policy;  // empty: follows IPv6 (ipv6Policy)
  std::string DevicePorts = kDefaultDevicePorts;

  bool operator==(const Globals&) const = default;
};

// While no core listens, LAN traffic that was to be diverted is refused
// (closed) or goes direct (open). Unset, it follows the kill switch.
inline bool coreDownClosed(const Globals& g) {
  switch (g.CoreDown.value()) {
    case CoreDownMode::Open:
      return false;
    case CoreDownMode::Closed:
      return true;
    default:
      return g.KillSwitch.value() == KillSwitchMode::Closed;
  }
}

// What IPv6 from the LAN does: diverted like IPv4, direct, or refused.
// Unset, it follows the ipv6 switch: proxy when on, direct when off.
enum class IPv6Handling { Proxy, Direct, Reject };
inline IPv6Handling ipv6Policy(const Globals& g) {
  switch (g.IPv6Policy.value()) {
    case IPv6PolicyMode::Proxy:
      return IPv6Handling::Proxy;
    case IPv6PolicyMode::Direct:
      return IPv6Handling::Direct;
    case IPv6PolicyMode::Reject:
      return IPv6Handling::Reject;
    default:
      return g.IPv6 ? IPv6Handling::Proxy : IPv6Handling::Direct;
  }
}

struct Inbound {
  std::string Name;
  bool Enabled = true;
  std::string Network;
  int64_t TproxyPort = 12345;
  bool TCP = true;
  bool UDP = true;
  bool Sniff = true;

  bool operator==(const Inbound&) const = default;
};

struct Subscription {
  std::string Name;
  bool Enabled = true;
  std::string URL;
  std::string UpdateInterval;
  FetchViaWord FetchVia = "direct";
  std::string UA;
  std::string HWID;
  std::string DeviceOS;
  std::string VerOS;
  std::string DeviceModel;
  StringList Headers;

  bool operator==(const Subscription&) const = default;
};

struct Node {
  std::string Name;
  bool Enabled = true;
  std::string URI;
  std::string FromSub;
  std::string Fingerprint;
  bool Stale = false;

  bool operator==(const Node&) const = default;
};

struct Group {
  std::string Name;
  GroupSourceWord Source = "subscription";
  std::string Subscription;
  StringList Nodes;
  StrategyWord Strategy = "leastping";
  StringList Include;
  StringList Exclude;
  std::string ProbeURL = kDefaultProbeURL;
  std::string ProbeInterval = "60s";

  bool operator==(const Group&) const = default;
};

struct Chain {
  std::string Name;
  TargetList Hops;

  bool operator==(const Chain&) const = default;
};

struct Egress {
  std::string Name;
  EgressTypeWord Type = "direct";
  std::string Interface;
  TargetWord Target;

  bool operator==(const Egress&) const = default;
};

struct Ruleset {
  std::string Name;
  RulesetTypeWord Type = "domain";
  RulesetSourceWord Source = "inline";
  std::string URL;
  std::string Path;
  std::string Format = "plain";
  std::string UpdateInterval;
  StringList Entries;

  bool operator==(const Ruleset&) const = default;
};

struct Rule {
  std::string Name;
  bool Enabled = true;
  int64_t Order = 0;
  StringList Src;
  StringList DstDomain;
  StringList DstRuleset;
  StringList DstIP;
  std::string DstPort;
  std::string Proto;
  TargetWord Target;
  std::string Egress;
  RuleKillWord Kill = "default";
  // Why the section cannot be read without guessing (an option that must
  // hold one value holds several); empty for a usable rule. Generation
  // refuses a rule that has it rather than drop a condition.
  std::string Invalid;

  bool operator==(const Rule&) const = default;
};

struct Resolver {
  std::string Name;
  ResolverTypeWord Type = "plain";
  std::string Address;
  std::string Detour;

  bool operator==(const Resolver&) const = default;
};

struct DNSRule {
  int64_t Order = 0;
  StringList MatchDomain;
  StringList MatchSrc;
  DNSRuleResolverWord Resolver;

  bool operator==(const DNSRule&) const = default;
};

struct Model {
  tovrask::Globals Globals;
  std::vector<Inbound> Inbounds;
  std::vector<Subscription> Subscriptions;
  std::vector<Node> Nodes;
  std::vector<Group> Groups;
  std::vector<Chain> Chains;
  std::vector<Egress> Egresses;
  std::vector<Ruleset> Rulesets;
  std::vector<Rule> Rules;
  std::vector<Resolver> Resolvers;
  std::vector<DNSRule> DNSRules;

  bool operator==(const Model&) const = default;
};

inline Globals defaultGlobals() { return Globals{}; }

}  // namespace tovrask
