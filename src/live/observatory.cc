/*
 * Asks a running xray, through its command line, for traffic counters and balancer choices, and
 * turns the JSON answers into plain maps and lists. obsGather leads: run.json gives the API port
 * and the balancer tags, then come the statistics query and one query per balancer. The parsers
 * keep an empty answer (an empty result) apart from an unreadable one (nullopt). The query
 * functions treat an unreadable answer like a failed command: the statistics come back with a
 * false flag, and a balancer is skipped.
 */
#include "live/observatory.h"

#include "platform/json.h"
#include "platform/text.h"

namespace tovrask {

namespace {

// Field readers in the manner of a typed decoder: an absent or null value
// leaves the default; a value of another type makes the document unreadable.
const Json* field(const Json& obj, const char* key) {
  // The result points into obj, so the document must outlive it.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A null pointer passes these checks as an absent field, so callers must still test for it before
// reading.
bool asObject(const Json* v) { return v == nullptr || v->is_object(); }
bool asArray(const Json* v) { return v == nullptr || v->is_array(); }

bool asString(const Json* v, std::string& out) {
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool asInt(const Json* v, int64_t& out) {
  if (v == nullptr) return true;
  if (v->is_number_unsigned()) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  // Fractions and quoted numbers are refused: 1.5 or "12" makes the whole answer unreadable.
  return false;
}

std::optional<Json> parseObject(std::string_view text) {
  auto doc = jsonParse(text);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  // A bare null reads as an empty object, so callers can look up fields without a special case.
  if (doc->is_null()) return Json::object();
  return std::move(*doc);
}

constexpr const char* kStatsPattern = "outbound>>>";

}  // namespace

std::optional<std::map<std::string, obsTraffic>> obsParseStats(std::string_view out) {
  auto doc = parseObject(out);
  if (!doc) return std::nullopt;
  const Json* stat = field(*doc, "stat");
  if (!asArray(stat)) return std::nullopt;
  std::map<std::string, obsTraffic> stats;
  if (stat == nullptr) return stats;
  // Decode every element first: one malformed element spoils the answer.
  std::vector<std::pair<std::string, int64_t>> items;
  for (const auto& e : *stat) {
    if (e.is_null()) {
      // A null element counts as one with no name and value 0. The loop below then drops it,
      // because an empty name does not split into four parts.
      items.emplace_back();
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    std::pair<std::string, int64_t> item;
    if (!asString(field(e, "name"), item.first) || !asInt(field(e, "value"), item.second)) {
      return std::nullopt;
    }
    items.push_back(std::move(item));
  }
  for (const auto& [name, value] : items) {
    // For example, "outbound>>>g_home_a>>>traffic>>>uplink" with value 500 sets Up of "g_home_a"
    // to 500. The third part is not checked.
    auto parts = split(name, ">>>");
    if (parts.size() != 4 || parts[0] != "outbound") continue;
    // Uplink and downlink arrive as separate items and meet in one entry here. A direction that
    // never arrives stays 0, and a repeated one keeps its last value.
    obsTraffic& t = stats[parts[1]];
    if (parts[3] == "uplink") {
      t.Up = value;
    } else if (parts[3] == "downlink") {
      t.Down = value;
    }
  }
  return stats;
}

std::optional<std::vector<std::string>> obsParseBalancer(std::string_view out) {
  auto doc = parseObject(out);
  if (!doc) return std::nullopt;
  std::vector<std::string> tags;
  const Json* bal = field(*doc, "balancer");
  if (!asObject(bal)) return std::nullopt;
  if (bal == nullptr) return tags;
  const Json* target = field(*bal, "principleTarget");
  if (!asObject(target)) return std::nullopt;
  if (target == nullptr) return tags;
  const Json* list = field(*target, "tag");
  if (!asArray(list)) return std::nullopt;
  if (list == nullptr) return tags;
  for (const auto& t : *list) {
    std::string s;
    // A null tag is kept as an empty string, while any other value that is not text rejects the
    // whole answer.
    if (!asString(t.is_null() ? nullptr : &t, s)) return std::nullopt;
    tags.push_back(std::move(s));
  }
  return tags;
}

std::pair<std::map<std::string, obsTraffic>, bool> obsStats(System& sys, const std::string& server) {
  RunResult r =
      sys.runOutput({"xray", "api", "statsquery", "--server=" + server, "-json", "-pattern", kStatsPattern});
  if (!r.ok()) return {{}, false};
  auto stats = obsParseStats(r.output);
  if (!stats) return {{}, false};
  // True with an empty map means that xray answered but had no outbound counters to report.
  return {std::move(*stats), true};
}

std::vector<std::string> obsSelectedTags(System& sys, const std::string& server,
                                         const std::vector<std::string>& balancers) {
  std::vector<std::string> out;
  for (const auto& bal : balancers) {
    RunResult r = sys.runOutput({"xray", "api", "bi", "--server=" + server, "-json", bal});
    // A balancer whose query fails adds nothing, and the others are still asked.
    if (!r.ok()) continue;
    auto tags = obsParseBalancer(r.output);
    if (!tags) continue;
    out.insert(out.end(), tags->begin(), tags->end());
  }
  return out;
}

obsInfo obsGather(System& sys) {
  obsInfo info;
  RunJsonFacts run = obsReadRunJson(sys);
  info.APIPort = run.APIPort;
  // Port 0 is replaced by the default for the address alone; info.APIPort keeps the 0.
  std::string server = "127.0.0.1:" + std::to_string(info.APIPort == 0 ? kDefaultAPIPort : info.APIPort);
  auto [stats, ok] = obsStats(sys, server);
  info.Stats = std::move(stats);
  info.Reachable = ok;
  // The balancers are asked even when the statistics query failed. The set merges an outbound
  // chosen by several of them.
  for (auto& t : obsSelectedTags(sys, server, run.Balancers)) info.Selected.insert(std::move(t));
  return info;
}

bool xrayRunning(System& sys) {
  RunResult r = sys.runOutput({"pgrep", "-x", "xray"});
  return r.ok() && !trimSpace(r.output).empty();
}

}  // namespace tovrask
