// The doctor's order of work and the two forms of its answer.
#include "check/check.h"

#include <algorithm>
#include <ctime>

#include "platform/json.h"
#include "platform/text.h"
#include "subscription/cache.h"

namespace tovrask {

namespace {

// The web page runs `check --json` with a 15 s limit of its own: the
// programs of the check share 6 s (2 s each, as the reports'), and the
// core's own two (its version and `xray -test`, which reads every node of
// a large configuration) another 8 s.
constexpr int kCheckBudgetSeconds = 6;
constexpr int kCheckCallSeconds = 2;
constexpr int kCoreBudgetSeconds = 8;

const char* levelName(Level l) {
  switch (l) {
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    default:
      return "info";
  }
}

// Sorting works on a copy, so the caller keeps the order found. It relies on Level declaring
// Error, Warning, Info in that sequence; the stable sort keeps findings of one level in the order
// they were added.
std::vector<Finding> ordered(const std::vector<Finding>& findings) {
  std::vector<Finding> out = findings;
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& a, const Finding& b) { return a.level < b.level; });
  return out;
}

std::string count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string checkOneLine(std::string_view text, size_t max) {
  std::string out;
  // Blank lines are dropped before joining, so "a\n\n b \n" becomes "a; b" with no empty piece
  // between.
  for (const auto& line : split(text, "\n")) {
    std::string_view t = trimSpace(line);
    if (t.empty()) continue;
    if (!out.empty()) out += "; ";
    out += t;
  }
  if (out.size() > max) out = out.substr(0, max) + "...";
  return out;
}

std::string checkUtc(int64_t t, const char* form) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // gmtime_r gives null when the year does not fit; the raw seconds then stand in for the date.
  if (::gmtime_r(&tt, &tm) == nullptr) return std::to_string(t);
  char buf[64];
  std::strftime(buf, sizeof buf, form, &tm);
  return buf;
}

CheckInput checkReadConfig(System& sys, Findings& out) {
  CheckInput in;
  RunResult r = sys.runOutput({"uci", "-q", "export", "xray"});
  if (!r.ok()) {
    out.add(Level::Error, "config-unreadable", "configuration", "uci export xray: " + r.failure);
    return in;
  }
  ParsedSections parsed = parseSections(r.output);
  auto m = ParseUCIExport(r.output);
  if (!m) {
    out.add(Level::Error, "config-unreadable", "configuration", m.error().message);
    return in;
  }
  // The raw sections are kept beside the Model because unreadOptions looks for what the mapping
  // ignores.
  in.sections = std::move(parsed.sections);
  in.m = std::move(*m);
  loadCacheNodesInto(sys, in.m);
  in.rulesets = checkRulesets(in.m);
  // Set last, so both early returns leave it false and RunCheck skips the configuration family.
  in.readable = true;
  return in;
}

std::vector<Finding> RunCheck(System& sys, int64_t buildEpoch) {
  Findings out;
  BudgetedSystem budget(sys, kCheckBudgetSeconds, kCheckCallSeconds);
  // The limit of one call equals the whole budget, so a slow configuration test may use whatever
  // is left of the 8 s.
  BudgetedSystem coreBudget(sys, kCoreBudgetSeconds, kCoreBudgetSeconds);
  CheckInput in = checkReadConfig(budget, out);
  if (in.readable) checkConfiguration(in, out);
  // Runs even when the configuration was unreadable: the later families then get an empty Model.
  // One socket table serves both.
  SocketTable sockets = readSockets(budget);
  checkSubscriptions(budget, in, sockets, out);
  checkLive(budget, coreBudget, in, sockets, buildEpoch, out);
  return out.list();
}

std::string checkText(const std::vector<Finding>& findings) {
  std::string text;
  size_t n[3] = {0, 0, 0};
  for (const auto& f : ordered(findings)) {
    std::string level = levelName(f.level);
    level.resize(9, ' ');  // "warning" and two blanks: the wheres line up
    text += level + f.where + ": " + f.message + "\n";
    // The level is the index, so n needs a slot for each Level value: errors in 0, warnings in 1,
    // info in 2.
    ++n[static_cast<int>(f.level)];
  }
  if (findings.empty()) return "no findings\n";
  text += count(n[0], "error", "errors") + ", " + count(n[1], "warning", "warnings") + ", " +
          count(n[2], "info", "info") + "\n";
  return text;
}

std::string checkJSON(const std::vector<Finding>& findings) {
  // Starts as an array so that no findings still gives a list.
  OrderedJson list = OrderedJson::array();
  for (const auto& f : ordered(findings)) {
    OrderedJson r;
    r["level"] = levelName(f.level);
    r["code"] = f.code;
    r["where"] = f.where;
    r["message"] = f.message;
    list.push_back(std::move(r));
  }
  return jsonDump(list);
}

int checkStatus(const std::vector<Finding>& findings) {
  for (const auto& f : findings) {
    // Warnings and info alone leave the status at 0.
    if (f.level == Level::Error) return 1;
  }
  return 0;
}

}  // namespace tovrask
