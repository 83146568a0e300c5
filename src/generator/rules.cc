// Routing rules in the user's order, target resolution and the kill switch.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "generator/builder.h"
#include "generator/egress.h"
#include "generator/rules.h"
#include "generator/tags.h"
#include "model/values.h"
#include "platform/text.h"

namespace tovrask {

namespace {

// The rule's effective kill switch is closed.
bool ruleClosed(const Rule& r, const Globals& g) {
  switch (r.Kill.value()) {
    case RuleKill::Open:
      return false;
    case RuleKill::Closed:
      return true;
    default:
      return genGlobalClosed(g);
  }
}

// An empty target takes over the source's storage whole, so the first list to arrive costs no move
// per entry. Later lists are moved entry by entry onto the end. Either way the source's contents
// are spent afterwards.
template <class T>
void appendMoved(std::vector<T>& to, std::vector<T>&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// What the names of the Model refer to, for the validation of targets.
class Names {
 public:
  explicit Names(const Model& m) : m_(m) {
    for (const auto& n : m.Nodes) {
      bool& hasLink = nodes_[n.Name];
      hasLink = hasLink || !n.URI.empty();
    }
  }

  using Problem = std::pair<TargetProblem::Kind, std::string>;  // empty text: none

  // What is wrong with `target`, read as a rule's or an egress's target:
  // the empty text and the kinds direct and block name nothing and need
  // nothing.
  Problem targetProblem(const TargetWord& target) const {
    const auto& [kind, name] = target.value();
    switch (kind) {
      case TargetKind::Node:
      case TargetKind::Group:
      case TargetKind::Chain:
        if (std::string p = nameProblem(kind, name); !p.empty())
          return {TargetProblem::Kind::NamesNothing, "target " + quote(target.text()) + ": " + p};
        return {};
      case TargetKind::Block:
        return {};
      default:
        if (knownDirect(target)) return {};
        return {TargetProblem::Kind::UnknownKind, "unknown target " + quote(target.text())};
    }
  }

  // A hop builds a layer of nodes: a node or a group. "direct" is a layer
  // that goes straight out, as it always did; "block" and "chain:" hops
  // were direct layers too, which is not what they say.
  Problem hopProblem(const TargetWord& hop) const {
    const auto& [kind, name] = hop.value();
    switch (kind) {
      case TargetKind::Node:
      case TargetKind::Group:
        if (std::string p = nameProblem(kind, name); !p.empty())
          return {TargetProblem::Kind::NamesNothing, "hop " + quote(hop.text()) + ": " + p};
        return {};
      case TargetKind::Block:
      case TargetKind::Chain:
        return {TargetProblem::Kind::NotAHop,
                "hop " + quote(hop.text()) + ": a hop is a node, a group or direct"};
      default:
        if (knownDirect(hop)) return {};
        return {TargetProblem::Kind::UnknownKind, "unknown hop " + quote(hop.text())};
    }
  }

 private:
  // Direct by kind ("direct", "direct:x") or empty; not a kind nobody knows.
  static bool knownDirect(const TargetWord& t) {
    if (trimSpace(t.text()).empty()) return true;
    return splitTarget(t.text()).first == "direct";
  }

  std::string nameProblem(TargetKind kind, const std::string& name) const {
    if (kind == TargetKind::Node) {
      auto it = nodes_.find(name);
      if (it == nodes_.end()) return "no such node";
      return it->second ? "" : "node " + quote(name) + " has no share link";
    }
    if (kind == TargetKind::Group) {
      for (const auto& g : m_.Groups)
        if (g.Name == name) return "";
      return "no such group";
    }
    for (const auto& c : m_.Chains)
      if (c.Name == name) return "";
    return "no such chain";
  }

  const Model& m_;
  std::unordered_map<std::string_view, bool> nodes_;  // name -> one of them has a share link
};

}  // namespace

std::string genRuleLabel(const Rule& r) {
  if (!trimSpace(r.Name).empty()) return r.Name;
  return "order-" + std::to_string(r.Order);
}

std::vector<TargetProblem> genTargetProblems(const Model& m) {
  using Kind = TargetProblem::Kind;
  std::vector<TargetProblem> out;
  Names names(m);
  auto add = [&out](const std::string& where, Names::Problem p, const char* idle) {
    if (!p.second.empty())
      out.push_back({p.first, where, std::move(p.second), idle == nullptr, idle ? idle : ""});
  };
  const char* disabled = "the rule is disabled";
  std::set<std::string_view> egressesInUse;
  for (const auto& r : m.Rules) {
    const std::string where = "rule " + quote(genRuleLabel(r));
    // An egress of that name decides the tag; the target then is not used.
    bool egressDecides = false;
    if (!r.Egress.empty()) {
      if (findEgress(m, r.Egress) == nullptr) {
        add(where, {Kind::NoEgress, "egress " + quote(r.Egress) + ": no such egress"},
            r.Enabled ? nullptr : disabled);
      } else {
        egressDecides = true;
        if (r.Enabled) egressesInUse.insert(r.Egress);
      }
    }
    add(where, names.targetProblem(r.Target),
        !r.Enabled      ? disabled
        : egressDecides ? "its egress decides"
                        : nullptr);
    // A ruleset that names nothing would drop the rule's destinations.
    for (const auto& name : r.DstRuleset) {
      if (std::none_of(m.Rulesets.begin(), m.Rulesets.end(),
                       [&](const Ruleset& rs) { return rs.Name == name; }))
        add(where, {Kind::NoRuleset, "dst_ruleset " + quote(name) + ": no such ruleset"},
            r.Enabled ? nullptr : disabled);
    }
  }
  std::set<std::string_view> seen;
  for (const auto& e : m.Egresses) {
    // A rule's egress is the first of its name: later ones are never used.
    const bool first = seen.insert(e.Name).second;
    if (e.Type.value() != EgressType::Proxy && e.Type.value() != EgressType::ProxyOtherCase) continue;
    const std::string where = "egress " + quote(e.Name);
    const char* idle = first && egressesInUse.contains(e.Name) ? nullptr : "no enabled rule names it";
    // A proxy egress without a target would send its rules straight out.
    if (trimSpace(e.Target.text()).empty()) {
      add(where, {Kind::NoTarget, "a proxy egress needs a target"}, idle);
    } else {
      add(where, names.targetProblem(e.Target), idle);
    }
  }
  for (const auto& c : m.Chains) {
    for (const auto& hop : c.Hops) add("chain " + quote(c.Name), names.hopProblem(hop), nullptr);
  }
  return out;
}

Status genCheckTargets(const Model& m) {
  for (const auto& p : genTargetProblems(m)) {
    if (p.inUse) return err(p.text());
  }
  return {};
}

bool genGlobalClosed(const Globals& g) { return g.KillSwitch.value() == KillSwitchMode::Closed; }

std::string genEffectiveKill(const Rule& r, const Globals& g) { return ruleClosed(r, g) ? "closed" : "open"; }

std::string normalizeProto(std::string_view proto) {
  // The trimmed text is copied into p at once, because the lower-cased temporary is gone after
  // this statement. For example, " UDP,TCP " becomes "udp,tcp" and then the empty string.
  std::string p(trimSpace(toLower(proto)));
  if (p == "tcp,udp" || p == "udp,tcp") return "";
  return p;
}

StringList cidrsOnly(const StringList& list) { return genTrimmedEntries(list); }

std::string builder::resolveTarget(const TargetWord& target) const {
  const auto& [kind, name] = target.value();
  switch (kind) {
    case TargetKind::Node:
      return genNodeTag(name);
    case TargetKind::Group: {
      auto it = groupTag.find(name);
      // buildGroups records where each group really leads: "direct", its single member or its
      // balancer. It has to run first, because a group without a record gets the plain group tag
      // here, whether or not a balancer of that name exists.
      return it != groupTag.end() ? it->second : genGroupTag(name);
    }
    case TargetKind::Chain:
      // The first chain of that name decides, and an unknown name goes direct.
      for (const auto& c : m.Chains)
        if (c.Name == name) return chainExitTag(c);
      return "direct";
    case TargetKind::Block:
      return "block";
    default:
      return "direct";
  }
}

// The flag tells whether the egress exists. An unknown name gives an empty tag, which routingRule
// takes as the sign to use the rule's own target.
std::pair<std::string, bool> builder::resolveEgressTag(const std::string& name) const {
  const Egress* e = findEgress(m, name);
  if (e == nullptr) return {"", false};
  switch (e->Type.value()) {
    case EgressType::Block:
      return {"block", true};
    case EgressType::Proxy:
    case EgressType::ProxyOtherCase:
      return {resolveTarget(e->Target), true};
    case EgressType::Interface:
    case EgressType::Tunnel: {
      // A tag recorded for this egress wins. With none, or an empty one, the tag is derived from
      // the name.
      auto it = egressTag.find(name);
      if (it != egressTag.end() && !it->second.empty()) return {it->second, true};
      return {egEgressOutboundTag(name), true};
    }
    default:
      return {"direct", true};
  }
}

// Decides where a group's balancer sends traffic when it has no member to choose. emitGroup reads
// the result through groupFallbackOr, so this must run before the groups are built. One closed
// rule outweighs any number of open ones: a group named by two open rules and one closed rule gets
// "block".
void builder::computeGroupFallback() {
  std::set<std::string> closed, open;
  auto note = [&](const TargetWord& target, bool isClosed) {
    const TargetRef& t = target.value();
    if (t.kind != TargetKind::Group || t.name.empty()) return;
    (isClosed ? closed : open).insert(t.name);
  };
  // Disabled rules count too, so switching a rule off leaves its group's
  // fallback as it was.
  for (const auto& r : m.Rules) {
    bool isClosed = ruleClosed(r, m.Globals);
    note(r.Target, isClosed);
    if (r.Egress.empty()) continue;
    // A rule can also reach a group through its egress, so that target is counted under the same
    // rule's kill switch.
    const Egress* e = findEgress(m, r.Egress);
    // Only a type written exactly "proxy" counts here (words.h).
    if (e != nullptr && e->Type.value() == EgressType::Proxy) note(e->Target, isClosed);
  }
  for (const auto& g : m.Groups) {
    if (closed.contains(g.Name)) {
      groupFallback[g.Name] = "block";
    } else if (open.contains(g.Name)) {
      groupFallback[g.Name] = "direct";
    } else {
      // A group that no rule leads to stays closed.
      groupFallback[g.Name] = "block";
    }
  }
}

// A name without an entry, or with an empty one, is treated as closed.
std::string builder::groupFallbackOr(const std::string& name) const {
  auto it = groupFallback.find(name);
  if (it != groupFallback.end() && !it->second.empty()) return it->second;
  return "block";
}

// The pointers refer into m.Rules, so they hold as long as that list is not changed.
std::vector<const Rule*> builder::userRulesInOrder() const {
  // Sort pointers, not copies: rules carry lists that need not be duplicated.
  std::vector<const Rule*> sorted;
  sorted.reserve(m.Rules.size());
  for (const auto& r : m.Rules) {
    if (r.Enabled) sorted.push_back(&r);
  }
  // The sort must be stable so that rules of equal Order keep their Model order: Orders 2, 1, 2
  // give the second rule, then the first, then the third.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Rule* a, const Rule* b) { return a->Order < b->Order; });
  return sorted;
}

void builder::findRulesWithoutDestinations() {
  std::unordered_map<std::string_view, bool> givesAny;  // by ruleset name: each looked at once
  auto gives = [&](const std::string& name) {
    auto [it, fresh] = givesAny.try_emplace(name, false);
    if (fresh) {
      for (const auto& rs : m.Rulesets) {
        if (rs.Name == name) {
          it->second = genRulesetGivesAny(rs);
          break;  // the first of the name, as expandRuleset takes it
        }
      }
    }
    return it->second;
  };
  for (const auto& r : m.Rules) {
    if (!r.Enabled || r.DstRuleset.empty() || !r.DstDomain.empty() || !cidrsOnly(r.DstIP).empty()) continue;
    if (std::any_of(r.DstRuleset.begin(), r.DstRuleset.end(), gives)) continue;
    noDestination.insert(&r);
    warnings.push_back("rule " + quote(genRuleLabel(r)) + ": its rulesets give no destinations; left out");
  }
}

std::vector<Json> builder::routingRules(const Rule& r) const {
  if (noDestination.contains(&r)) return {};
  StringList domains = r.DstDomain;
  StringList ips = cidrsOnly(r.DstIP);
  for (const auto& name : r.DstRuleset) {
    auto [d, a] = expandRuleset(name);
    appendMoved(domains, std::move(d));
    appendMoved(ips, std::move(a));
  }
  bool hasDomains = !domains.empty(), hasIPs = !ips.empty();
  return routingRulesWith(r, hasDomains ? toAny(std::move(domains)) : Json(),
                          hasIPs ? toAny(std::move(ips)) : Json(), hasDomains, hasIPs);
}

void builder::ruleListsText(const Rule& r, RuleListsText& out) const {
  out.domain.clear();
  out.ip.clear();
  out.domains = out.ips = 0;
  auto add = [](std::string& text, size_t& count, std::string_view entry) {
    text += count++ == 0 ? "[\n  " : ",\n  ";
    jsonAppendString(text, entry);
  };
  for (const auto& d : r.DstDomain) add(out.domain, out.domains, d);
  for (const auto& ip : cidrsOnly(r.DstIP)) add(out.ip, out.ips, ip);
  for (const auto& name : r.DstRuleset) {
    bool cidrs = false;
    forEachRulesetEntry(name, cidrs, [&](std::string_view e) {
      if (cidrs) {
        add(out.ip, out.ips, e);
      } else {
        add(out.domain, out.domains, e);
      }
    });
  }
  if (out.domains > 0) out.domain += "\n]";
  if (out.ips > 0) out.ip += "\n]";
}

std::vector<Json> builder::routingRulesWith(const Rule& r, Json domain, Json ip, bool hasDomains,
                                            bool hasIPs) const {
  if (noDestination.contains(&r)) return {};
  Json rule = Json::object();
  rule["type"] = "field";
  bool hasCondition = false;
  if (hasDomains) {
    if (!domain.is_null()) rule["domain"] = std::move(domain);
    hasCondition = true;
  }
  if (hasIPs) {
    if (!ip.is_null()) rule["ip"] = std::move(ip);
    hasCondition = true;
  }
  if (!r.DstPort.empty()) {
    rule["port"] = r.DstPort;
    hasCondition = true;
  }
  if (std::string net = normalizeProto(r.Proto); !net.empty()) {
    rule["network"] = std::move(net);
    hasCondition = true;
  }

  std::string tag;
  if (!r.Egress.empty()) tag = resolveEgressTag(r.Egress).first;
  if (tag.empty()) tag = resolveTarget(r.Target);
  setTargetTag(rule, tag);

  // Sources. The core sees a connection's address and the inbound it came
  // in on, never its MAC address, interface or zone: a rule's devices are
  // the inbounds of the device-class combinations that include its class.
  // A rule with both kinds of source matches either way, so it becomes two
  // rules, the addresses' first, with the same conditions and target.
  genSrcClasses src = genClassifySrc(r.Src);
  std::vector<Json> out;
  if (!src.CIDRs.empty()) {
    Json byAddress = rule;
    byAddress["source"] = toAny(std::move(src.CIDRs));
    out.push_back(std::move(byAddress));
  }
  if (!genDeviceSources(r).empty()) {
    // Without a combination (no enabled inbound) no device's traffic
    // reaches the core: the device part matches nothing and is left out.
    if (auto tags = devices.tagsWith(devices.classOf(r)); !tags.empty()) {
      Json byDevice = std::move(rule);
      byDevice["inboundTag"] = toAny(std::move(tags));
      out.push_back(std::move(byDevice));
    }
  } else if (out.empty()) {
    if (!hasCondition) rule["network"] = "tcp,udp";
    out.push_back(std::move(rule));
  }
  return out;
}

void builder::buildRoutingRules() {
  for (const Rule* r : userRulesInOrder()) {
    for (auto& rule : routingRules(*r)) rules.push_back(std::move(rule));
  }
}

}  // namespace tovrask
