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

#include "generator/api.h"
#include "platform/system.h"

namespace tovrask {

// A run.json without the API inbound: the port the generator gives it.
inline constexpr int kDefaultAPIPort = kApiPort;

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

// What the reports take from /etc/xray/run.json: the "api" inbound's port
// (10853 when there is none) and the non-empty balancer tags, in document
// order. A document that does not read as JSON gives the defaults.
struct RunJsonFacts {
  int APIPort = kDefaultAPIPort;
  std::vector<std::string> Balancers;
};

// Reads /etc/xray/run.json as a stream, in memory that does not grow with
// the file and for at most the time one program may take under `sys`
// (run_json.cc); a file not read to its end in that time gives the defaults.
RunJsonFacts obsReadRunJson(System& sys);
// The same over the text of a run.json.
RunJsonFacts obsParseRunJson(std::string_view runJson);
int obsParseAPIPort(std::string_view runJson);
std::vector<std::string> obsParseBalancerTags(std::string_view runJson);

// `xray api statsquery` output: the traffic by outbound tag, or nothing when
// the output has another shape.
std::optional<std::map<std::string, obsTraffic>> obsParseStats(std::string_view out);
// `xray api bi` output: the balancer's chosen tags, or nothing.
std::optional<std::vector<std::string>> obsParseBalancer(std::string_view out);

std::pair<std::map<std::string, obsTraffic>, bool> obsStats(System& sys, const std::string& server);
std::vector<std::string> obsSelectedTags(System& sys, const std::string& server,
                                         const std::vector<std::string>& balancers);

// The statistics query, then one balancer query per balancer, in turn.
obsInfo obsGather(System& sys);

// `pgrep -x xray` found a process.
bool xrayRunning(System& sys);

}  // namespace tovrask
