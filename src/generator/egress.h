// Egresses (named ways out through a local interface or tunnel, a proxy
// target, block or direct) and the classification of source entries.
#pragma once

#include <cstdint>
#include <string>

#include "model/model.h"

namespace tovrask {

// Source entries sorted by kind, each list in input order.
struct genSrcClasses {
  StringList CIDRs;   // everything else: addresses and ranges, unvalidated
  StringList MACs;    // six colon-separated hex pairs
  StringList Ifaces;  // "iface:" entries, prefix removed
  StringList Zones;   // "zone:" entries, prefix removed
};

genSrcClasses genClassifySrc(const StringList& src);

// Every entry trimmed, empty ones dropped, order kept; no validation. The
// address lists of rules and the domain lists of the DNS section are cleaned
// this way.
StringList genTrimmedEntries(const StringList& list);

// "egress-" + name, unsanitized.
std::string egEgressOutboundTag(const std::string& name);

// The socket mark of the egress at position i among all Egress records:
// FwmarkBase (8192 when 0) + 256 + i, as a plain integer (no 32-bit wrap).
int64_t egEgressMark(const Globals& g, int64_t i);

// The first Egress named exactly `name`, or nullptr.
const Egress* findEgress(const Model& m, const std::string& name);

}  // namespace tovrask
