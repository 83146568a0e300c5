// Egress outbounds and source classification.
#include "generator/egress.h"

#include "generator/builder.h"
#include "model/values.h"
#include "platform/text.h"

namespace tovrask {

namespace {

constexpr int64_t kDefaultFwmarkBase = 0x2000;
// Egress marks sit above the firewall's own mark so that they never collide.
constexpr int64_t kEgressMarkOffset = 256;

}  // namespace

std::string egEgressOutboundTag(const std::string& name) { return "egress-" + name; }

int64_t egEgressMark(const Globals& g, int64_t i) {
  // With FwmarkBase 0, the egress at position 2 gets 8192 + 256 + 2 = 8450.
  int64_t base = g.FwmarkBase == 0 ? kDefaultFwmarkBase : static_cast<int64_t>(g.FwmarkBase);
  return base + kEgressMarkOffset + i;
}

// The pointer leads into m.Egresses, so it holds only while that list is unchanged.
const Egress* findEgress(const Model& m, const std::string& name) {
  for (const auto& e : m.Egresses)
    if (e.Name == name) return &e;
  return nullptr;
}

genSrcClasses genClassifySrc(const StringList& src) {
  genSrcClasses c;
  for (const auto& raw : src) {
    std::string_view e = trimSpace(raw);
    if (e.empty()) continue;
    // The prefixes are tested before the MAC form, and what matches neither falls through to
    // CIDRs; " iface:br0 " is trimmed first and gives "br0".
    if (startsWith(e, "iface:")) {
      c.Ifaces.emplace_back(e.substr(6));
    } else if (startsWith(e, "zone:")) {
      c.Zones.emplace_back(e.substr(5));
    } else if (isMAC(e)) {
      c.MACs.emplace_back(e);
    } else {
      c.CIDRs.emplace_back(e);
    }
  }
  return c;
}

void builder::buildEgresses() {
  int64_t i = -1;
  for (const auto& e : m.Egresses) {
    ++i;  // every record counts for the mark, whatever its type
    if (e.Type.value() != EgressType::Interface && e.Type.value() != EgressType::Tunnel) continue;
    std::string tag = egEgressOutboundTag(e.Name);
    // A repeated name maps to the outbound already emitted, which keeps the mark of the earlier
    // record's position.
    if (emittedTag.contains(tag)) {
      egressTag[e.Name] = tag;
      continue;
    }
    // The egress carries its own mark; withMark would overwrite it with kProxyMark.
    Json sockopt = {{"mark", egEgressMark(m.Globals, i)}};
    if (!e.Interface.empty()) sockopt["interface"] = e.Interface;
    Json ob = {{"tag", tag},
               {"protocol", "freedom"},
               {"settings", {{"domainStrategy", "UseIP"}}},
               {"streamSettings", {{"sockopt", std::move(sockopt)}}}};
    addOutbound(std::move(ob));
    // emittedTag holds string views, so it takes the one keepTag returns, not a view of the local
    // tag, which is moved from next.
    emittedTag.insert(keepTag(tag));
    egressTag[e.Name] = std::move(tag);
  }
}

StringList genTrimmedEntries(const StringList& list) {
  StringList out;
  out.reserve(list.size());
  for (const auto& e : list) {
    std::string_view t = trimSpace(e);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace tovrask
