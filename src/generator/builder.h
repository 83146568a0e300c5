// The state of one generation of the xray configuration document.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/model.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tovrask {

inline constexpr int kProxyMark = 255;   // socket mark of the proxy's own traffic
inline constexpr int kFirstSocksPort = 10001;
inline constexpr int kApiPort = 10853;

struct builder {
  const Model& m;
  Json inbounds = Json::array();
  Json outbounds = Json::array();
  Json rules = Json::array();
  Json balancers;  // null until a balancer is appended: written as null
  std::vector<std::string> observatory;
  int socksPort = kFirstSocksPort;
  std::set<std::string> emittedTag;
  std::map<std::string, std::string> groupTag;
  std::set<std::string> balTag;
  std::map<std::string, std::string> egressTag;
  std::map<std::string, std::string> groupFallback;
  std::map<std::string, std::string> chainTag;  // exit tag each emitted chain received
  std::string probeURL = kDefaultProbeURL;
  std::string probeItv = "60s";

  explicit builder(const Model& model) : m(model) {}

  // Steps of the generation, in the order buildConfigInternal calls them.
  void computeGroupFallback();                 // rules.cc
  void buildInbounds();                        // inbounds.cc
  Status buildGroups();                        // groups.cc
  Status buildStandaloneNodes();               // groups.cc
  Status buildChains();                        // chains.cc
  void buildEgresses();                        // egress.cc
  void buildRoutingRules();                    // rules.cc

  // Groups (groups.cc).
  Result<std::string> emitGroup(const Group& g, const std::string& prefix,
                                const std::string& balTagName, const std::string& proxyTag);
  std::vector<Node> resolveGroupMembers(const Group& g) const;

  // Chains (chains.cc).
  Result<std::string> emitChain(const Chain& c);
  Result<std::string> emitChainLayer(const Chain& c, int L, const std::string& hop,
                                     const std::string& proxyTag);
  std::string chainExitTag(const Chain& c) const;

  // Routing (rules.cc).
  std::string resolveTarget(const std::string& target) const;
  std::pair<std::string, bool> resolveEgressTag(const std::string& name) const;
  std::pair<std::vector<std::string>, std::vector<std::string>> expandRuleset(
      const std::string& name) const;
  std::string groupFallbackOr(const std::string& name) const;

  // Sets "balancerTag" when `tag` names a balancer, else "outboundTag".
  void setTargetTag(Json& rule, const std::string& tag) const;
};

// Every character that is not an ASCII letter, digit, "-" or "_" becomes "-";
// each byte of an invalid UTF-8 sequence becomes one "-".
std::string sanitize(std::string_view s);

// Gives the outbound the socket mark 255 under streamSettings.sockopt.mark.
void withMark(Json& ob);

std::vector<std::string> dedup(const std::vector<std::string>& in);
Json toAny(const std::vector<std::string>& in);

}  // namespace tovrask
