#include "generator/ports.h"

#include <algorithm>

#include "generator/api.h"
#include "generator/builder.h"
#include "model/device_classes.h"
#include "platform/text.h"

namespace tovrask {

std::string PortUser::label() const {
  switch (kind) {
    case PortUserKind::API:
      return "the API port";
    case PortUserKind::FetchProxy:
      return "the fetch proxy port";
    case PortUserKind::ChainLoop:
      return "chain " + quote(name) + " loop port";
    case PortUserKind::Device:
      return "device_ports listener " + quote(name);
    case PortUserKind::Inbound:
      return "inbound " + quote(name) + " tproxy_port";
  }
  return "";
}

std::string PortCollision::message() const {
  return first.label() + " " + std::to_string(first.port) + " collides with " + second.label();
}

std::vector<PortUser> genPortsInUse(const Model& m) {
  std::vector<PortUser> out;
  // dokodemo-door without a network setting: TCP.
  out.push_back({PortUserKind::API, kApiPort, "", true, false});
  out.push_back({PortUserKind::FetchProxy, kFetchProxyPort, "", true, false});
  // As emitChain hands them out: one loop between each two hops, counted
  // from 10001 over the chains in order; a chain without hops takes none.
  int port = kFirstSocksPort;
  for (const auto& c : m.Chains) {
    for (size_t L = 1; L < c.Hops.size(); ++L)
      out.push_back({PortUserKind::ChainLoop, port++, c.Name, true, true});
  }
  // The device listeners take the protocols of the first enabled inbound,
  // as the ruleset's device lines do.
  if (auto plan = genDevicePlan(m); plan && !plan->combos.empty()) {
    const Inbound& first =
        *std::find_if(m.Inbounds.begin(), m.Inbounds.end(), [](const Inbound& in) { return in.Enabled; });
    bool both = !first.TCP && !first.UDP;
    for (const auto& c : plan->combos) {
      out.push_back({PortUserKind::Device, c.port, c.tag, first.TCP || both, first.UDP || both});
    }
  }
  for (const auto& in : m.Inbounds) {
    if (!in.Enabled) continue;
    // Neither protocol chosen: the inbound listens for both (inbounds.cc).
    bool both = !in.TCP && !in.UDP;
    out.push_back({PortUserKind::Inbound, in.TproxyPort, in.Name, in.TCP || both, in.UDP || both});
  }
  return out;
}

std::vector<PortCollision> genPortCollisions(const Model& m) {
  std::vector<PortUser> users = genPortsInUse(m);
  std::vector<PortCollision> out;
  for (size_t i = 0; i < users.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      const PortUser& a = users[i];
      const PortUser& b = users[j];
      // Inbounds may share a port: the firewall diverts each one's devices
      // to it and the core opens every listener with SO_REUSEPORT, so a
      // lan and a guest inbound left at the default 12345 have always
      // worked. Refusing them now would stop such a router's boot apply.
      if (a.kind == PortUserKind::Inbound && b.kind == PortUserKind::Inbound) continue;
      if (a.port == b.port && ((a.tcp && b.tcp) || (a.udp && b.udp))) out.push_back({a, b});
    }
  }
  return out;
}

Status genCheckPorts(const Model& m) {
  // Without a plan the device listeners' ports are unknown.
  if (auto plan = genDevicePlan(m); !plan) return std::unexpected(plan.error());
  auto collisions = genPortCollisions(m);
  if (collisions.empty()) return {};
  return err(collisions.front().message());
}

}  // namespace tovrask
