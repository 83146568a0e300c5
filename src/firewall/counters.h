// Counter and set names of the ruleset, and the readers of their listings
// (the listings themselves: live/state.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "model/model.h"

namespace tovrask {

struct nftCount {
  uint64_t Packets = 0;
  uint64_t Bytes = 0;
};

// Named counters of the table: a routing rule's and an inbound's, each a
// prefix and the identifier of the rule's or inbound's name. The stats
// report splits the table's counters by these prefixes.
inline constexpr std::string_view kNftRuleCounterPrefix = "c_rule_";
inline constexpr std::string_view kNftInCounterPrefix = "c_in_";
// The sets that count the clients whose traffic was diverted, per family.
inline constexpr const char* kNftClientSet = "clients";
inline constexpr const char* kNftClientSet6 = "clients6";

std::string nftIdent(const std::string& s);
std::string nftRuleKey(const Rule& r);
std::string nftRuleCounter(const Rule& r);
std::string nftInCounter(const Inbound& in);

// Readers of `nft -j` replies: a set's elements with their counters, and the
// named counters of the table. A reply of another shape reads as empty.
std::map<std::string, nftCount> nftParseClients(std::string_view reply);
std::map<std::string, nftCount> nftParseCounters(std::string_view reply);

}  // namespace tovrask
