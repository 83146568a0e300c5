/*
 * Asks nft and ip for the live state on every call, with nothing cached between calls, and reduces
 * their answers to a yes or no or to a map of counters.
 */
#include "live/state.h"

#include <charconv>

#include "firewall/table.h"

namespace tovrask {

bool nftTableExists(System& sys) { return sys.runWait({"nft", "list", "table", kNftFamily, kNftTable}).ok(); }

std::map<std::string, nftCount> nftListClients(System& sys, const std::string& set) {
  RunResult r = sys.runOutput({"nft", "-j", "list", "set", kNftFamily, kNftTable, set});
  // An empty map from here does not prove that the set exists or is empty.
  if (!r.ok()) return {};
  return nftParseClients(r.output);
}

std::map<std::string, nftCount> nftListCounters(System& sys) {
  RunResult r = sys.runOutput({"nft", "-j", "list", "counters", "table", kNftFamily, kNftTable});
  if (!r.ok()) return {};
  return nftParseCounters(r.output);
}

std::string liveMarkHex(uint32_t mark) {
  char buf[16];
  // Eight hex digits at most, so the buffer cannot overflow; to_chars adds no prefix or
  // terminator: 8192 gives "2000", returned as "0x2000".
  auto end = std::to_chars(buf, buf + sizeof buf, mark, 16).ptr;
  return "0x" + std::string(buf, end);
}

bool apRoutingPresent(System& sys, uint32_t mark, uint32_t table) {
  (void)table;  // the IPv4 rule's mark alone tells
  RunResult r = sys.runOutput({"ip", "-4", "rule", "show"});
  if (!r.ok()) return false;
  return r.output.find("fwmark " + liveMarkHex(mark)) != std::string::npos;
}

}  // namespace tovrask
