// The transparent-proxy listeners that the firewall diverts LAN traffic to:
// one per enabled inbound, then one per combination of device classes
// (model/device_classes.h), made like the first enabled inbound, whose
// protocols the ruleset's device lines divert.
#include <algorithm>

#include "generator/builder.h"

namespace tovrask {

namespace {

Json tproxyInbound(const Inbound& in, const std::string& tag, int64_t port) {
  std::string network;
  if (in.TCP) network = "tcp";
  if (in.UDP) network += network.empty() ? "udp" : ",udp";
  if (network.empty()) network = "tcp,udp";

  Json ib = Json::object();
  ib["tag"] = tag;
  ib["protocol"] = "dokodemo-door";
  ib["port"] = port;
  ib["settings"] = Json{{"network", network}, {"followRedirect", true}};
  ib["streamSettings"] = Json{{"sockopt", {{"tproxy", "tproxy"}, {"mark", kProxyMark}}}};
  if (in.Sniff) {
    ib["sniffing"] =
        Json{{"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}, {"routeOnly", false}};
  }
  return ib;
}

}  // namespace

void builder::buildInbounds() {
  for (const auto& in : m.Inbounds) {
    if (!in.Enabled) continue;
    inbounds.push_back(
        tproxyInbound(in, "tproxy-" + (in.Name.empty() ? std::string("lan") : in.Name), in.TproxyPort));
  }
  if (devices.combos.empty()) return;
  const Inbound& first =
      *std::find_if(m.Inbounds.begin(), m.Inbounds.end(), [](const Inbound& in) { return in.Enabled; });
  for (const auto& c : devices.combos) inbounds.push_back(tproxyInbound(first, c.tag, c.port));
}

}  // namespace tovrask
