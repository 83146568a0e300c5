// Test-only entry to the firewall and policy-routing operations, so that the
// end-to-end tests can drive them against the real nft and ip:
//
//   firewall_probe render UCI-EXPORT-FILE       print the ruleset
//   firewall_probe apply UCI-EXPORT-FILE        write, verify and load it
//   firewall_probe delete-table
//   firewall_probe table-exists                 print true or false
//   firewall_probe counters                     named counters as JSON
//   firewall_probe clients SET                  set elements as JSON
//   firewall_probe add-routing MARK TABLE
//   firewall_probe remove-routing MARK TABLE
//   firewall_probe routing-present MARK TABLE   print true or false
//   firewall_probe iface NAME                   print the device
//   firewall_probe zone NAME                    the zone's devices as JSON
//
// A failing operation prints "error: MESSAGE" on standard error, status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "apply/routing.h"
#include "firewall/counters.h"
#include "firewall/devices.h"
#include "firewall/nft.h"
#include "live/state.h"
#include "model/uci.h"
#include "model/values.h"
#include "platform/files.h"
#include "platform/json.h"

using namespace tovrask;

namespace {

int fail(const std::string& msg) {
  std::fprintf(stderr, "error: %s\n", msg.c_str());
  return 1;
}

void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

Json countsJson(const std::map<std::string, nftCount>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = {{"packets", v.Packets}, {"bytes", v.Bytes}};
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return fail("usage: firewall_probe COMMAND [ARG...]");
  const std::string& cmd = a[0];
  RealSystem sys;
  if ((cmd == "render" || cmd == "apply") && a.size() == 2) {
    auto text = readFile(a[1]);
    if (!text) return fail(text.error().message);
    auto m = ParseUCIExport(*text);
    if (!m) return fail(m.error().message);
    if (cmd == "render") {
      print(RenderNft(sys, *m));
      return 0;
    }
    auto s = applyNft(sys, *m);
    return s ? 0 : fail(s.error().message);
  }
  if (cmd == "delete-table" && a.size() == 1) {
    apDeleteTable(sys);
    return 0;
  }
  if (cmd == "table-exists" && a.size() == 1) {
    print(nftTableExists(sys) ? "true\n" : "false\n");
    return 0;
  }
  if (cmd == "counters" && a.size() == 1) {
    print(jsonDump(countsJson(nftListCounters(sys))) + "\n");
    return 0;
  }
  if (cmd == "clients" && a.size() == 2) {
    print(jsonDump(countsJson(nftListClients(sys, a[1]))) + "\n");
    return 0;
  }
  if ((cmd == "add-routing" || cmd == "remove-routing" || cmd == "routing-present") && a.size() == 3) {
    uint32_t mark = parseUint32(a[1], 0), table = parseUint32(a[2], 0);
    if (cmd == "add-routing") {
      auto s = apAddRouting(sys, mark, table);
      return s ? 0 : fail(s.error().message);
    }
    if (cmd == "remove-routing") {
      apRemoveRouting(sys, mark, table);
      return 0;
    }
    print(apRoutingPresent(sys, mark, table) ? "true\n" : "false\n");
    return 0;
  }
  if (cmd == "iface" && a.size() == 2) {
    print(ifaceDevice(sys, a[1]) + "\n");
    return 0;
  }
  if (cmd == "zone" && a.size() == 2) {
    print(jsonDump(Json(nftZoneDevices(sys, a[1])), JsonStyle::Compact) + "\n");
    return 0;
  }
  return fail("usage: firewall_probe COMMAND [ARG...]");
}
