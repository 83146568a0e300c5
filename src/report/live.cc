/*
 * Puts each live query of a report under the time left in one stBudget. The wrappers ask next for
 * a limit and pass it to the query; on 0 they return a failure or an empty value without starting
 * it.
 */
#include "report/live.h"

#include "apply/routing.h"
#include "model/uci.h"

namespace tovrask {

int stBudget::next(int perCall) const {
  auto left = std::chrono::duration_cast<std::chrono::seconds>(end_ - std::chrono::steady_clock::now());
  // Whole seconds only: with 1.9 s left the call gets 1, with 0.9 s it gets 0 and is skipped.
  int s = static_cast<int>(left.count());
  if (s <= 0) return 0;
  return s < perCall ? s : perCall;
}

namespace {

RunResult skipped() { return RunResult{"", "skipped: report time limit reached"}; }

}  // namespace

RunResult stRunOutput(const Argv& argv, const stBudget& b) {
  int limit = b.next();
  return limit > 0 ? runOutput(argv, limit) : skipped();
}

Result<Model> stReadUCI(const stBudget& b) {
  int limit = b.next();
  if (limit == 0) return err("uci export xray: " + skipped().failure);
  return ReadUCI(limit);
}

bool stTableExists(const stBudget& b) {
  int limit = b.next();
  // The limit is tested first so that a spent budget starts no query.
  return limit > 0 && nftTableExists(limit);
}

std::map<std::string, nftCount> stListClients(const std::string& set, const stBudget& b) {
  int limit = b.next();
  return limit > 0 ? nftListClients(set, limit) : std::map<std::string, nftCount>();
}

std::map<std::string, nftCount> stListCounters(const stBudget& b) {
  int limit = b.next();
  return limit > 0 ? nftListCounters(limit) : std::map<std::string, nftCount>();
}

bool stRoutingPresent(uint32_t mark, uint32_t table, const stBudget& b) {
  int limit = b.next();
  return limit > 0 && apRoutingPresent(mark, table, limit);
}

}  // namespace tovrask
