// Policy routing for the diverted packets: a rule per family sends the
// firewall mark to a table of its own, whose one route delivers locally.
#include "apply/routing.h"

#include <string>

#include "live/state.h"

namespace tovrask {

namespace {

constexpr const char* kFamilies[] = {"-4", "-6"};

}  // namespace

Status apAddRouting(System& sys, uint32_t mark, uint32_t table) {
  const std::string m = liveMarkHex(mark), t = std::to_string(table);
  for (const std::string fam : kFamilies) {
    // Removes one earlier copy, so that repeated applies keep a single rule.
    (void)sys.runWait({"ip", fam, "rule", "del", "fwmark", m, "lookup", t});
    RunResult rule = sys.runCombined({"ip", fam, "rule", "add", "fwmark", m, "lookup", t});
    if (!rule.ok()) return std::unexpected(rule.error("ip " + fam + " rule add"));
    (void)sys.runWait({"ip", fam, "route", "flush", "table", t});
    RunResult route =
        sys.runCombined({"ip", fam, "route", "add", "local", "default", "dev", "lo", "table", t});
    if (!route.ok()) {
      return std::unexpected(route.error("ip " + fam + " route add"));
    }
  }
  return {};
}

void apRemoveRouting(System& sys, uint32_t mark, uint32_t table) {
  const std::string m = liveMarkHex(mark), t = std::to_string(table);
  for (const std::string fam : kFamilies) {
    (void)sys.runWait({"ip", fam, "rule", "del", "fwmark", m, "lookup", t});
    (void)sys.runWait({"ip", fam, "route", "flush", "table", t});
  }
}

}  // namespace tovrask
