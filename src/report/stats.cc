// Traffic counters of the whole system: per outbound, per LAN client, per
// routing rule and inbound.
#include <algorithm>

#include "live/state.h"
#include "platform/text.h"
#include "report/report.h"
#include "subscription/cache.h"

namespace tovrask {

namespace {

// uci, the API queries and three nft listings share 8 s (2 s at most each).
constexpr int kStatsBudgetSeconds = 8;

// The list starts as an explicit array, so a report without rules or inbounds prints an empty list
// and not null.
OrderedJson ruleStatsJson(const std::vector<ruleStat>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : list) {
    OrderedJson o;
    o["name"] = r.Name;
    o["counter"] = r.Counter;
    o["packets"] = r.Packets;
    o["bytes"] = r.Bytes;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

// Busiest clients come first. A map cannot be reordered, so its entries are copied into a vector
// and sorted there by bytes, descending. The stable sort keeps the map's order among equal counts,
// so ties come out by ascending address text and repeated reports list them alike.
OrderedJson stClients(const std::map<std::string, nftCount>& in) {
  std::vector<std::pair<std::string, nftCount>> list(in.begin(), in.end());
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.second.Bytes > b.second.Bytes; });
  OrderedJson out = OrderedJson::array();
  for (const auto& [ip, c] : list) {
    OrderedJson o;
    o["bytes"] = static_cast<int64_t>(c.Bytes);
    o["ip"] = ip;
    o["packets"] = static_cast<int64_t>(c.Packets);
    out.push_back(std::move(o));
  }
  return out;
}

// Splits the counters by name prefix and drops those with neither prefix. Name is what follows the
// prefix, while Counter keeps the full nft name: "c_rule_web" becomes Name "web" with Counter
// "c_rule_web".
std::pair<std::vector<ruleStat>, std::vector<ruleStat>> stCounterStats(
    const std::map<std::string, nftCount>& counters) {
  std::vector<ruleStat> rules, inbounds;
  // The map is ordered by name: both lists come out sorted by counter.
  for (const auto& [name, c] : counters) {
    ruleStat s{"", name, static_cast<int64_t>(c.Packets), static_cast<int64_t>(c.Bytes)};
    if (startsWith(name, kNftRuleCounterPrefix)) {
      s.Name = name.substr(kNftRuleCounterPrefix.size());
      rules.push_back(std::move(s));
    } else if (startsWith(name, kNftInCounterPrefix)) {
      s.Name = name.substr(kNftInCounterPrefix.size());
      inbounds.push_back(std::move(s));
    }
  }
  return {std::move(rules), std::move(inbounds)};
}

std::string stStatsDocument(const Model& m, const obsInfo& info,
                            const std::map<std::string, nftCount>& clients,
                            const std::map<std::string, nftCount>& clients6,
                            const std::map<std::string, nftCount>& counters) {
  auto [toNode, toGroup] = stTagIndex(m);
  OrderedJson nodes = OrderedJson::array();
  // The rows follow what xray reported, not the Model: a tag the index does not know still gets
  // its row, only without "name" and "group". A node's own tag outside any group finds a name but
  // no group.
  for (const auto& [tag, t] : info.Stats) {  // ordered by tag
    OrderedJson o;
    o["tag"] = tag;
    if (auto n = toNode.find(tag); n != toNode.end() && !n->second.empty()) o["name"] = n->second;
    if (auto g = toGroup.find(tag); g != toGroup.end() && !g->second.empty()) o["group"] = g->second;
    o["uplink"] = t.Up;
    o["downlink"] = t.Down;
    o["total"] = t.Up + t.Down;
    nodes.push_back(std::move(o));
  }
  auto [rules, inbounds] = stCounterStats(counters);
  OrderedJson doc;  // keys in ascending byte order
  doc["api"] = info.Reachable;
  doc["api_port"] = info.APIPort;
  doc["clients"] = stClients(clients);
  doc["clients6"] = stClients(clients6);
  doc["inbounds"] = ruleStatsJson(inbounds);
  doc["nodes"] = std::move(nodes);
  doc["rules"] = ruleStatsJson(rules);
  return jsonDump(doc);
}

// The calls run in turn on one budget, so time spent by an early one is no longer there for those
// after it. No result is checked for failure, because the document is built from whatever was
// gathered.
Result<std::string> StatsJSON(System& sys) {
  BudgetedSystem budget(sys, kStatsBudgetSeconds, kReportCallSeconds);
  Model m;
  // When the configuration cannot be read, the default Model stays in place and traffic is still
  // reported, though its tags may then have no names.
  if (auto read = ReadModelWithNodes(budget)) m = std::move(*read);
  obsInfo info = obsGather(budget);
  auto clients = nftListClients(budget, kNftClientSet);
  auto clients6 = nftListClients(budget, kNftClientSet6);
  auto counters = nftListCounters(budget);
  return stStatsDocument(m, info, clients, clients6, counters);
}

}  // namespace tovrask
