// The one-screen health summary of the `status` command.
#include "generator/ports.h"
#include "live/core.h"
#include "live/state.h"
#include "model/uci.h"
#include "platform/paths.h"
#include "platform/pending_apply.h"
#include "report/report.h"

namespace tovrask {

namespace {

// Programs of the status report share 8 s: uci, pgrep, the API queries,
// nft and ip each get at most 2 s, and the report ends within 10 s.
constexpr int kStatusBudgetSeconds = 8;

// Every enabled inbound's tproxy port, and every device listener's, has a
// listener for each protocol it intercepts: while one has none, its traffic is refused or goes direct
// (core_down), whatever the core's service says.
bool everyListenerUp(const Model& m, const liveListeners& up) {
  bool any = false;
  for (const PortUser& u : genPortsInUse(m)) {
    // The device classes' listeners carry the traffic of their devices.
    if (u.kind != PortUserKind::Inbound && u.kind != PortUserKind::Device) continue;
    any = true;
    if (u.tcp && !up.tcp.contains(static_cast<int>(u.port))) return false;
    if (u.udp && !up.udp.contains(static_cast<int>(u.port))) return false;
  }
  return any;
}

}  // namespace

Result<std::string> StatusJSON(System& sys) {
  BudgetedSystem budget(sys, kStatusBudgetSeconds, kReportCallSeconds);
  Model m;
  if (auto read = ReadUCI(budget)) m = std::move(*read);  // otherwise defaults, unreported
  const Globals& g = m.Globals;

  Json doc = Json::object();
  doc["enabled"] = g.Enabled;
  doc["core"] = liveCoreState(budget);
  doc["core_down"] = coreDownClosed(g) ? "closed" : "open";
  doc["xray_up"] = xrayRunning(budget);
  obsInfo info = obsGather(budget);
  doc["api_up"] = info.Reachable;
  doc["api_port"] = info.APIPort;
  doc["dns_mode"] = g.DNSMode;
  doc["kill"] = g.KillSwitch;
  doc["inbounds"] = m.Inbounds.size();
  doc["groups"] = m.Groups.size();
  doc["chains"] = m.Chains.size();
  doc["rules"] = m.Rules.size();
  doc["run_json"] = budget.fileExists(paths::kRunJson);
  doc["last_good"] = budget.fileExists(paths::kLastGoodJson);
  doc["pending"] = budget.fileExists(paths::kPendingApply);
  // The deadline of the window, for the pages that count down to the
  // rollback; left out when no apply waits or the marker holds none.
  if (auto text = budget.readStateFile(paths::kPendingApply)) {
    if (auto deadline = pendingApplyDeadline(*text)) doc["pending_deadline"] = *deadline;
  }
  bool nftLoaded = nftTableExists(budget);
  doc["nft_loaded"] = nftLoaded;
  doc["intercepting"] = nftLoaded && everyListenerUp(m, liveReadListeners(budget));
  // Drift as an apply sees it: enabled, and the table or the policy rule is
  // missing. The table was just looked at; asking nft again would only cost.
  doc["drift"] = g.Enabled && (!nftLoaded || !apRoutingPresent(budget, g.FwmarkBase, g.TableBase));
  return jsonDump(doc);
}

}  // namespace tovrask
