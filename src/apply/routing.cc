// Policy routing for the diverted packets: a rule per family sends the
// firewall mark to a table of its own, whose one route delivers locally.
#include "apply/routing.h"

#include <charconv>
#include <string>

#include "platform/process.h"

namespace tovrask {

namespace {

constexpr const char* kFamilies[] = {"-4", "-6"};

std::string hexMark(uint32_t mark) {
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, mark, 16).ptr;
  return "0x" + std::string(buf, end);
}

}  // namespace

Status apAddRouting(uint32_t mark, uint32_t table) {
  const std::string m = hexMark(mark), t = std::to_string(table);
  for (const std::string fam : kFamilies) {
    // Removes one earlier copy, so that repeated applies keep a single rule.
    (void)runWait({"ip", fam, "rule", "del", "fwmark", m, "lookup", t});
    RunResult rule = runCombined({"ip", fam, "rule", "add", "fwmark", m, "lookup", t});
    if (!rule.ok()) return err("ip " + fam + " rule add: " + rule.failure + "\n" + rule.output);
    (void)runWait({"ip", fam, "route", "flush", "table", t});
    RunResult route =
        runCombined({"ip", fam, "route", "add", "local", "default", "dev", "lo", "table", t});
    if (!route.ok()) {
      return err("ip " + fam + " route add: " + route.failure + "\n" + route.output);
    }
  }
  return {};
}

void apRemoveRouting(uint32_t mark, uint32_t table) {
  const std::string m = hexMark(mark), t = std::to_string(table);
  for (const std::string fam : kFamilies) {
    (void)runWait({"ip", fam, "rule", "del", "fwmark", m, "lookup", t});
    (void)runWait({"ip", fam, "route", "flush", "table", t});
  }
}

bool apRoutingPresent(uint32_t mark, uint32_t table, int timeoutSec) {
  (void)table;  // the IPv4 rule's mark alone tells
  RunResult r = runOutput({"ip", "-4", "rule", "show"}, timeoutSec);
  if (!r.ok()) return false;
  return r.output.find("fwmark " + hexMark(mark)) != std::string::npos;
}

}  // namespace tovrask
