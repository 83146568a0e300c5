#include "report/live.h"

#include <charconv>

#include "model/uci.h"

namespace tovrask {

int stBudget::next(int perCall) const {
  auto left = std::chrono::duration_cast<std::chrono::seconds>(end_ - std::chrono::steady_clock::now());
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

RunResult stRunWait(const Argv& argv, const stBudget& b) {
  int limit = b.next();
  return limit > 0 ? runWait(argv, limit) : skipped();
}

Result<Model> stReadUCI(const stBudget& b) {
  // stdout only: uci's complaints on stderr are not part of the export.
  RunResult r = stRunOutput({"uci", "-q", "export", "xray"}, b);
  if (!r.ok()) return err("uci export xray: " + r.failure);
  return ParseUCIExport(r.output);
}

bool stTableExists(const stBudget& b) {
  return stRunWait({"nft", "list", "table", "inet", "kelmor"}, b).ok();
}

std::map<std::string, nftCount> stListClients(const std::string& set, const stBudget& b) {
  RunResult r = stRunOutput({"nft", "-j", "list", "set", "inet", "kelmor", set}, b);
  if (!r.ok()) return {};
  return nftParseClients(r.output);
}

std::map<std::string, nftCount> stListCounters(const stBudget& b) {
  RunResult r = stRunOutput({"nft", "-j", "list", "counters", "table", "inet", "kelmor"}, b);
  if (!r.ok()) return {};
  return nftParseCounters(r.output);
}

bool stRoutingPresent(uint32_t mark, const stBudget& b) {
  RunResult r = stRunOutput({"ip", "-4", "rule", "show"}, b);
  if (!r.ok()) return false;
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, mark, 16).ptr;
  // The whole mark: 0x2000 must not be found inside 0x20000.
  const std::string want = "fwmark 0x" + std::string(buf, end);
  for (size_t at = r.output.find(want); at != std::string::npos; at = r.output.find(want, at + 1)) {
    size_t after = at + want.size();
    if (after == r.output.size() || r.output[after] == ' ' || r.output[after] == '/' ||
        r.output[after] == '\n') {
      return true;
    }
  }
  return false;
}

}  // namespace tovrask
