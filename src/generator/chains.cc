// Proxy chains: every hop is a layer of outbounds, and consecutive layers are
// joined through a local SOCKS loop inside xray (layer L+1 dials through a
// SOCKS outbound whose traffic arrives on a SOCKS inbound routed to layer L).
// A later layer dials through the SOCKS outbound by sockopt.dialerProxy,
// which keeps its own transport and security ("proxySettings" would hand
// it a bare stream: no ws, grpc, xhttp or REALITY, a VLESS id in the
// clear). A hysteria node can only be the first layer (emitNode refuses
// it; a group layer goes on without).
#include <utility>

#include "generator/builder.h"
#include "platform/text.h"

namespace tovrask {

namespace {

std::string layerName(const std::string& k, int L) { return k + "_L" + std::to_string(L); }

}  // namespace

Status builder::buildChains() {
  for (const auto& c : m.Chains) {
    auto exit = emitChain(c);
    if (!exit) return std::unexpected(exit.error());
    // A "chain:" target means the first chain of that name; it must reach
    // the tag that chain's last layer actually received.
    chainTag.try_emplace(c.Name, std::move(*exit));
  }
  return {};
}

Result<std::string> builder::emitChain(const Chain& c) {
  const int n = static_cast<int>(c.Hops.size());
  if (n == 0) return std::string("direct");
  const std::string k = sanitize(c.Name);

  // Ports are handed out before anything of the chain is emitted, so they
  // depend only on the chains before this one.
  std::vector<int> ports;
  for (int L = 1; L < n; ++L) ports.push_back(socksPort++);

  std::string target;
  for (int L = 1; L <= n; ++L) {
    std::string proxyTag = L == 1 ? std::string() : "socks_" + layerName(k, L - 1);
    auto t = emitChainLayer(c, L, c.Hops[L - 1], proxyTag);
    if (!t) return std::unexpected(t.error());
    target = std::move(*t);
    if (L == n) break;

    const int port = ports[L - 1];
    const std::string lk = layerName(k, L);
    inbounds.push_back(Json{{"tag", "in_" + lk},
                            {"protocol", "socks"},
                            {"listen", "127.0.0.1"},
                            {"port", port},
                            {"settings", {{"auth", "noauth"}, {"udp", true}}}});
    Json server{{"address", "127.0.0.1"}, {"port", port}};
    addOutbound(Json{{"tag", "socks_" + lk},
                     {"protocol", "socks"},
                     {"settings", {{"servers", Json::array({std::move(server)})}}},
                     {"streamSettings", {{"sockopt", {{"mark", kProxyMark}}}}}});
    Json rule{{"type", "field"}, {"inboundTag", Json::array({"in_" + lk})}};
    setTargetTag(rule, target);
    rules.push_back(std::move(rule));
  }
  return target;
}

Result<std::string> builder::emitChainLayer(const Chain& c, int L, const TargetWord& hop,
                                            const std::string& proxyTag) {
  const auto& [kind, name] = hop.value();
  const std::string k = sanitize(c.Name);
  if (kind == TargetKind::Node) {
    const Node* n = genFindNodeWithURI(m, name);
    if (!n) return std::string("direct");
    std::string tag = "c_" + layerName(k, L) + "_" + sanitize(n->Name);
    if (auto s = emitNode(*n, keepTag(tag), proxyTag.empty() ? std::string_view() : keepTag(proxyTag)); !s)
      return err("chain " + quote(c.Name) + " hop " + quote(hop.text()) + ": " + s.error().message);
    return tag;
  }
  if (kind == TargetKind::Group) {
    for (const auto& g : m.Groups) {
      if (g.Name == name) {
        return emitGroup(g, "c_" + layerName(k, L) + "_", "bal_" + layerName(k, L), proxyTag,
                         "chain " + quote(c.Name) + " hop " + quote(hop.text()) + ": ");
      }
    }
  }
  return std::string("direct");
}

std::string builder::chainExitTag(const Chain& c) const {
  if (auto it = chainTag.find(c.Name); it != chainTag.end()) return it->second;

  // Not emitted (yet): derive the tag from the Model alone.
  const int n = static_cast<int>(c.Hops.size());
  if (n == 0) return "direct";
  const std::string k = sanitize(c.Name);
  const std::string prefix = "c_" + layerName(k, n) + "_";
  const auto& [kind, name] = c.Hops.back().value();
  if (kind == TargetKind::Node) {
    const Node* node = genFindNodeWithURI(m, name);
    return node ? prefix + sanitize(node->Name) : "direct";
  }
  if (kind == TargetKind::Group) {
    for (const auto& g : m.Groups) {
      if (g.Name != name) continue;
      auto members = resolveGroupMembers(g);
      if (members.empty()) return "direct";
      if (g.Strategy.value() == BalancerStrategy::Single || members.size() == 1)
        return prefix + sanitize(members.front().Name);
      return "bal_" + layerName(k, n);
    }
  }
  return "direct";
}

}  // namespace tovrask
