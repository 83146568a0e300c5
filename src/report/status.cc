// The one-screen health summary of the `status` command.
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/pending_apply.h"
#include "report/live.h"
#include "report/report.h"

namespace tovrask {

namespace {

// Programs of the status report share 8 s: uci, pgrep, the API queries,
// nft and ip each get at most 2 s, and the report ends within 10 s.
constexpr int kStatusBudgetSeconds = 8;

}  // namespace

Result<std::string> StatusJSON() {
  stBudget budget(kStatusBudgetSeconds);
  Model m;
  if (auto read = stReadUCI(budget)) m = std::move(*read);  // otherwise defaults, unreported
  const Globals& g = m.Globals;

  Json doc = Json::object();
  doc["enabled"] = g.Enabled;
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
  doc["run_json"] = fileExists(paths::kRunJson);
  doc["last_good"] = fileExists(paths::kLastGoodJson);
  doc["pending"] = fileExists(paths::kPendingApply);
  // The deadline of the window, for the pages that count down to the
  // rollback; left out when no apply waits or the marker holds none.
  if (auto text = readStateFile(paths::kPendingApply)) {
    if (auto deadline = pendingApplyDeadline(*text)) doc["pending_deadline"] = *deadline;
  }
  bool nftLoaded = stTableExists(budget);
  doc["nft_loaded"] = nftLoaded;
  // Drift as an apply sees it: enabled, and the table or the policy rule is
  // missing. The table was just looked at; asking nft again would only cost.
  doc["drift"] = g.Enabled && (!nftLoaded || !stRoutingPresent(g.FwmarkBase, g.TableBase, budget));
  return jsonDump(doc);
}

}  // namespace tovrask
