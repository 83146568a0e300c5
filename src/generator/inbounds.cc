// The transparent-proxy listeners that the firewall diverts LAN traffic to.
#include "generator/builder.h"

namespace tovrask {

void builder::buildInbounds() {
  for (const auto& in : m.Inbounds) {
    if (!in.Enabled) continue;
    std::string network;
    // Both flags give "tcp,udp". UDP alone gives "udp", without a leading comma.
    if (in.TCP) network = "tcp";
    if (in.UDP) network += network.empty() ? "udp" : ",udp";
    // An entry with neither flag set listens for both protocols, the same as one with both set.
    if (network.empty()) network = "tcp,udp";

    Json ib = Json::object();
    ib["tag"] = "tproxy-" + (in.Name.empty() ? std::string("lan") : in.Name);
    ib["protocol"] = "dokodemo-door";
    ib["port"] = in.TproxyPort;
    ib["settings"] = Json{{"network", network}, {"followRedirect", true}};
    ib["streamSettings"] = Json{{"sockopt", {{"tproxy", "tproxy"}, {"mark", kProxyMark}}}};
    // With routeOnly false, xray also connects to the sniffed name instead of merely routing by
    // it.
    if (in.Sniff) {
      ib["sniffing"] = Json{
          {"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}, {"routeOnly", false}};
    }
    inbounds.push_back(std::move(ib));
  }
}

}  // namespace tovrask
