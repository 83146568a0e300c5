// Read-only queries of the live state that apply and the reports share:
// whether the table and the policy rule are there, and the table's sets
// and counters. Each runs its program through `sys` (the reports pass a
// BudgetedSystem); a failure reads as absence or as empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "firewall/counters.h"
#include "platform/system.h"

namespace tovrask {

// `nft list table inet kelmor` succeeds.
bool nftTableExists(System& sys);
// The elements of a set of the table with their counters.
std::map<std::string, nftCount> nftListClients(System& sys, const std::string& set);
// The named counters of the table.
std::map<std::string, nftCount> nftListCounters(System& sys);

// Whether `ip -4 rule show` lists a rule for `mark` (the IPv4 rule's mark
// alone tells; `table` is not looked at).
bool apRoutingPresent(System& sys, uint32_t mark, uint32_t table);

// The firewall mark as `ip rule` writes it: "0x2000".
std::string liveMarkHex(uint32_t mark);

}  // namespace tovrask
