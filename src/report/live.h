// The report's own reads of live state. Reports are polled and must always
// answer, so every program here runs under a short limit taken from one
// budget per report: a hung `xray api`, `nft` or `uci` costs a few seconds,
// and the whole report still ends within 10 s whatever the others do.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "firewall/counters.h"
#include "model/model.h"
#include "platform/error.h"
#include "platform/process.h"

namespace tovrask {

// Seconds one program of a report may take.
inline constexpr int kReportCallSeconds = 2;

// A report's total time for programs. Each call gets the per-call limit or
// what is left in whole seconds, whichever is less; with less than a second
// left the call is not made and counts as failed.
class stBudget {
 public:
  explicit stBudget(int totalSeconds)
      : end_(std::chrono::steady_clock::now() + std::chrono::seconds(totalSeconds)) {}
  // 0 when the budget is spent.
  int next(int perCall = kReportCallSeconds) const;

 private:
  std::chrono::steady_clock::time_point end_;
};

// runOutput under the budget; a skipped call fails with
// "skipped: report time limit reached".
RunResult stRunOutput(const Argv& argv, const stBudget& b);

// `uci -q export xray` mapped onto a Model; the errors of ReadUCI.
Result<Model> stReadUCI(const stBudget& b);

// The shared nft and ip queries under the budget; a failure or a spent
// budget reads as false or empty.
bool stTableExists(const stBudget& b);
std::map<std::string, nftCount> stListClients(const std::string& set, const stBudget& b);
std::map<std::string, nftCount> stListCounters(const stBudget& b);
// apRoutingPresent under the budget.
bool stRoutingPresent(uint32_t mark, uint32_t table, const stBudget& b);

}  // namespace tovrask
