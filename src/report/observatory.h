// Queries of the running xray: traffic per outbound through its statistics
// API, the outbounds its balancers have chosen, and whether it runs at all.
// Nothing here fails: every problem reads as an empty answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/live.h"

namespace tovrask {

inline constexpr int kDefaultAPIPort = 10853;

struct obsTraffic {
  int64_t Up = 0;
  int64_t Down = 0;

  bool operator==(const obsTraffic&) const = default;
};

struct obsInfo {
  int APIPort = kDefaultAPIPort;
  bool Reachable = false;
  std::map<std::string, obsTraffic> Stats;
  std::set<std::string> Selected;
};

// The "api" inbound's port in the text of /etc/xray/run.json, or 10853.
int obsParseAPIPort(std::string_view runJson);
// Non-empty balancer tags of the text of /etc/xray/run.json, in document order.
std::vector<std::string> obsParseBalancerTags(std::string_view runJson);

// `xray api statsquery` output: the traffic by outbound tag, or nothing when
// the output has another shape.
std::optional<std::map<std::string, obsTraffic>> obsParseStats(std::string_view out);
// `xray api bi` output: the balancer's chosen tags, or nothing.
std::optional<std::vector<std::string>> obsParseBalancer(std::string_view out);

std::pair<std::map<std::string, obsTraffic>, bool> obsStats(const std::string& server,
                                                             const stBudget& b);
std::vector<std::string> obsSelectedTags(const std::string& server,
                                         const std::vector<std::string>& balancers,
                                         const stBudget& b);

// The statistics query, then one balancer query per balancer, in turn.
obsInfo obsGather(const stBudget& b);

// `pgrep -x xray` found a process.
bool xrayRunning(const stBudget& b);

}  // namespace tovrask
