// Findings of the configuration: what the Model says, and what the
// generator makes of it.
#include <map>
#include <set>

#include "check/check.h"
#include "generator/builder.h"
#include "generator/egress.h"
#include "generator/ports.h"
#include "generator/rules.h"
#include "model/device_classes.h"
#include "platform/text.h"
#include "sharelink/sharelink.h"

namespace tovrask {

namespace {

std::string ruleWhere(const Rule& r) { return "rule " + quote(genRuleLabel(r)); }

void invalidRules(const Model& m, Findings& out) {
  for (const auto& r : m.Rules) {
    if (r.Invalid.empty()) continue;
    // The text names the rule already ("rule \"x\": option ..."); the
    // finding names it where every finding does.
    const std::string where = ruleWhere(r);
    std::string_view message = r.Invalid;
    if (message.starts_with(where + ": ")) message.remove_prefix(where.size() + 2);
    out.add(Level::Error, "invalid-rule", where, std::string(message));
  }
}

// What generation refuses is an error; what changes no document (a
// disabled rule, a target an egress overrides, an egress nothing names) a
// warning, since it is refused the day it is used.
void targetProblems(const Model& m, Findings& out) {
  using Kind = TargetProblem::Kind;
  for (auto& p : genTargetProblems(m)) {
    const char* code = "";
    switch (p.kind) {
      case Kind::UnknownKind:
        code = "unknown-target";
        break;
      case Kind::NamesNothing:
        code = "dangling-target";
        break;
      case Kind::NoEgress:
        code = "dangling-egress";
        break;
      case Kind::NoTarget:
        code = "egress-no-target";
        break;
      case Kind::NotAHop:
        code = "not-a-hop";
        break;
      case Kind::NoRuleset:
        code = "dangling-ruleset";
        break;
    }
    std::string message = std::move(p.message);
    if (!p.inUse) message += " (" + p.idle + "; refused once it is used)";
    out.add(p.inUse ? Level::Error : Level::Warning, code, std::move(p.where), std::move(message));
  }
}

// The target a rule's traffic goes to: its egress's when a proxy egress
// decides, its own unless another egress does (then a word that names
// nothing).
const TargetWord& ruleTarget(const Model& m, const Rule& r) {
  static const TargetWord kNone("direct");
  if (r.Egress.empty()) return r.Target;
  const Egress* e = findEgress(m, r.Egress);
  if (e == nullptr) return r.Target;
  if (e->Type.value() == EgressType::Proxy || e->Type.value() == EgressType::ProxyOtherCase) return e->Target;
  return kNone;
}

// A rule or hop naming a disabled node still goes through it: only manual
// groups leave disabled nodes out.
void disabledNodesUsed(const Model& m, Findings& out) {
  auto note = [&](const std::string& where, const TargetWord& t) {
    if (t.value().kind != TargetKind::Node) return;
    const Node* n = genFindNodeWithURI(m, t.value().name);
    if (n == nullptr || n->Enabled) return;
    std::string what = n->Stale ? "has left subscription " + quote(n->FromSub) : std::string("is disabled");
    out.add(Level::Warning, "disabled-node", where,
            "node " + quote(n->Name) + " " + what + ", but " + quote(t.text()) + " still routes through it");
  };
  for (const auto& r : m.Rules) {
    if (!r.Enabled) continue;
    note(ruleWhere(r), ruleTarget(m, r));
  }
  for (const auto& c : m.Chains) {
    for (const auto& hop : c.Hops) note("chain " + quote(c.Name), hop);
  }
}

void emptyChains(const Model& m, Findings& out) {
  for (const auto& c : m.Chains) {
    if (c.Hops.empty())
      out.add(Level::Warning, "empty-chain", "chain " + quote(c.Name), "no hops; its rules go direct");
  }
}

// A ruleset that names nothing is a reference problem (targetProblems);
// one that gives no entries costs the rule that destination, and a rule
// left without any destination is left out of the routing (the generator
// says so too), since it would take every destination.
void rulesetsOfRules(const CheckInput& in, Findings& out) {
  for (const auto& r : in.m.Rules) {
    const bool none = checkNoDestination(r, in.rulesets);
    const std::string consequence =
        none ? "; the rule has no destination left and is left out" : "; the rule is generated without it";
    for (const auto& name : r.DstRuleset) {
      auto it = in.rulesets.find(name);
      if (it != in.rulesets.end() && it->second.exists && it->second.domains + it->second.ips == 0) {
        out.add(Level::Warning, "empty-ruleset", ruleWhere(r),
                "dst_ruleset " + quote(name) + " gives no entries" + consequence);
      }
    }
  }
}

// Groups that some enabled rule with a closed kill switch leads to.
std::set<std::string> groupsUnderClosedKill(const Model& m) {
  std::set<std::string> out;
  for (const auto& r : m.Rules) {
    if (!r.Enabled || genEffectiveKill(r, m.Globals) != "closed") continue;
    const TargetWord& t = ruleTarget(m, r);
    if (t.value().kind == TargetKind::Group) out.insert(t.value().name);
  }
  return out;
}

// What the generator makes of groups and links: a group without a member
// goes direct; a member whose link does not parse is left out.
void generated(const Model& m, Findings& out) {
  builder b(m, true);
  b.computeGroupFallback();
  Status built = b.buildGroups();
  if (built) built = b.buildStandaloneNodes();
  if (built) built = b.buildChains();
  if (!built) out.add(Level::Error, "gen-error", "configuration", built.error().message);

  // Group members the generator leaves out: a configured node each, a
  // subscription's as one finding per code. A transport the core has
  // removed has a code of its own: such nodes were fine until the core
  // was upgraded.
  struct SubLeftOut {
    size_t count = 0;
    std::string first;
  };
  std::map<std::pair<std::string, std::string>, SubLeftOut> bySub;  // (subscription, code)
  std::set<const Node*> told;
  auto leftOutWhy = [&b](const Node& n) -> const Error* {
    auto it = b.linkOutbound.find(n.URI);
    return it == b.linkOutbound.end() || it->second ? nullptr : &it->second.error();
  };
  auto leftOut = [&](const Node& n, const Error& why) {
    LinkCheck check;
    (void)ParseShareLink(n.URI, "", &check);
    const std::string code = check.removed.empty() ? "node-left-out" : "transport-removed";
    if (n.FromSub.empty()) {
      out.add(Level::Warning, code, "node " + quote(n.Name), "left out of its groups: " + why.message);
    } else if (SubLeftOut& s = bySub[{n.FromSub, code}]; s.count++ == 0) {
      s.first = quote(n.Name) + ": " + why.message;
    }
  };

  const auto closed = groupsUnderClosedKill(m);
  for (size_t i = 0; i < m.Groups.size() && i < b.emittedGroups.size(); ++i) {
    const Group& g = m.Groups[i];
    const auto members = b.groupMembers(g);
    size_t bad = 0;
    for (const Node* n : members) {
      const Error* why = leftOutWhy(*n);
      if (why == nullptr) continue;
      ++bad;
      if (told.insert(n).second) leftOut(*n, *why);
    }
    if (!b.emittedGroups[i].members.empty()) continue;
    std::string reason =
        members.empty()        ? "no node matches it"
        : bad < members.size() ? "its members' tags are taken by another group of the same name"
        : members.size() == 1  ? "its one node is left out"
                               : "all " + std::to_string(members.size()) + " of its nodes are left out";
    std::string message = "no usable member (" + reason + "); its rules go direct";
    if (closed.contains(g.Name)) message += ", although their kill switch is closed";
    out.add(Level::Warning, "group-no-member", "group " + quote(g.Name), std::move(message));
  }
  for (const auto& [key, s] : bySub) {
    const bool one = s.count == 1;
    out.add(Level::Warning, key.second, "subscription " + quote(key.first),
            std::to_string(s.count) +
                (one ? " cached node is left out of its groups ("
                     : " cached nodes are left out of their groups (") +
                s.first + (one ? ")" : ", ...)"));
  }
}

bool hasDomains(const Rule& r, const std::map<std::string, RulesetFacts>& rulesets) {
  if (!r.DstDomain.empty()) return true;
  for (const auto& name : r.DstRuleset) {
    auto it = rulesets.find(name);
    if (it != rulesets.end() && it->second.domains > 0) return true;
  }
  return false;
}

// A transparent proxy sees addresses; the domain comes from sniffing.
void domainsWithoutSniffing(const CheckInput& in, Findings& out) {
  std::vector<std::string> blind;
  for (const auto& ib : in.m.Inbounds) {
    if (ib.Enabled && !ib.Sniff) blind.push_back(quote(ib.Name.empty() ? "lan" : ib.Name));
  }
  if (blind.empty()) return;
  std::string names;
  for (const auto& n : blind) names += (names.empty() ? "" : ", ") + n;
  const std::string which = blind.size() == 1 ? "inbound " + names + ", which does not sniff"
                                              : "inbounds " + names + ", which do not sniff";
  for (const auto& r : in.m.Rules) {
    if (r.Enabled && hasDomains(r, in.rulesets))
      out.add(Level::Warning, "domain-without-sniffing", ruleWhere(r),
              "its domain conditions never match traffic of " + which);
  }
}

template <class R, class Name>
void twice(const std::vector<R>& records, const char* type, const char* consequence, Name name,
           Findings& out) {
  std::map<std::string, size_t> count;
  std::vector<std::string> order;
  for (const auto& r : records) {
    std::string n = name(r);
    if (n.empty()) continue;
    if (count[n]++ == 0) order.push_back(n);
  }
  for (const auto& n : order) {
    if (count[n] < 2) continue;
    out.add(Level::Warning, "duplicate-name", std::string(type) + " " + quote(n),
            "name used by " + std::to_string(count[n]) + " " + type + "s; " + consequence);
  }
}

// Device sources the design cannot combine, and two listeners on one port
// (the core does not start): generation refuses both.
void portCollisions(const Model& m, Findings& out) {
  if (auto plan = genDevicePlan(m); !plan) {
    out.add(Level::Error, "device-classes", "configuration", plan.error().message);
    return;  // without a plan the device listeners' ports are unknown
  }
  for (const auto& c : genPortCollisions(m)) {
    std::string where = c.first.kind == PortUserKind::Inbound     ? "inbound " + quote(c.first.name)
                        : c.first.kind == PortUserKind::ChainLoop ? "chain " + quote(c.first.name)
                        : c.first.kind == PortUserKind::Device    ? "globals"
                                                                  : "ports";
    out.add(Level::Error, "port-collision", std::move(where), c.message());
  }
}

void namesUsedTwice(const Model& m, Findings& out) {
  const char* byName = "a reference by name cannot tell them apart";
  std::vector<Node> configured;
  for (const auto& n : m.Nodes) {
    if (n.FromSub.empty()) configured.push_back(n);
  }
  auto name = [](const auto& r) { return r.Name; };
  twice(configured, "node", byName, name, out);
  twice(m.Groups, "group", byName, name, out);
  twice(m.Chains, "chain", byName, name, out);
  twice(m.Egresses, "egress", byName, name, out);
  twice(m.Rulesets, "ruleset", byName, name, out);
  twice(m.Resolvers, "resolver", byName, name, out);
  twice(m.Subscriptions, "subscription", "they share one cache file", name, out);
  twice(
      m.Rules, "rule", "they share one traffic counter", [](const Rule& r) { return genRuleLabel(r); }, out);
  // Two enabled inbounds of one name are two listeners of one tag.
  std::map<std::string, size_t> tags;
  for (const auto& ib : m.Inbounds) {
    if (!ib.Enabled) continue;
    std::string n = ib.Name.empty() ? "lan" : ib.Name;
    if (++tags[n] == 2)
      out.add(Level::Error, "duplicate-tag", "inbound " + quote(n),
              "two enabled inbounds of this name: the document would hold two inbounds tagged " +
                  quote("tproxy-" + n) + ", which the core refuses");
  }
}

// Options that the router's scripts read, beside those the mapping reads.
constexpr std::pair<std::string_view, std::string_view> kReadByScripts[] = {
    {"globals", "sub_update_interval"},  // the subscription schedule (init script)
};
// Options the mapping takes into the Model that nothing reads yet.
constexpr std::pair<std::string_view, std::string_view> kReadByNothing[] = {
    {"globals", "resolver_fallback"},
    {"subscription", "update_interval"},
    {"ruleset", "url"},
    {"ruleset", "format"},
    {"ruleset", "update_interval"},
    {"resolver", "detour"},
};

template <size_t N>
bool listed(const std::pair<std::string_view, std::string_view> (&table)[N], std::string_view type,
            std::string_view option) {
  for (const auto& [t, o] : table)
    if (t == type && o == option) return true;
  return false;
}

// The section as findings name it: a rule as everywhere else, a record by
// its name, else by its section name, else uci's @TYPE[i].
std::string sectionWhere(const uciSection& s, size_t i, const Model& m) {
  if (s.Type == "globals") return "globals";
  if (s.Type == "rule" && i < m.Rules.size()) return ruleWhere(m.Rules[i]);
  std::string name = s.opt("name");
  if (name.empty()) name = s.Name;
  if (name.empty()) return s.Type + " @" + s.Type + "[" + std::to_string(i) + "]";
  return s.Type + " " + quote(name);
}

void unreadOptions(const CheckInput& in, Findings& out) {
  std::map<std::string, size_t> index;  // per type
  for (const auto& s : in.sections) {
    const size_t i = index[s.Type]++;
    if (s.Type == kCoreSectionType) continue;
    const std::string where = sectionWhere(s, i, in.m);
    if (!uciSectionTypeMapped(s.Type)) {
      out.add(Level::Info, "unread-section", where,
              "sections of type " + quote(s.Type) + " are read by nothing; it stays in UCI");
      continue;
    }
    std::set<std::string> names;
    for (const auto& [k, v] : s.Options) names.insert(k);
    for (const auto& [k, v] : s.Lists) names.insert(k);
    for (const auto& o : names) {
      if (listed(kReadByScripts, s.Type, o)) continue;
      if (uciOptionMapped(s.Type, o) && !listed(kReadByNothing, s.Type, o)) continue;
      out.add(Level::Info, "unread-option", where,
              "option " + quote(o) + " is read by nothing; it stays in UCI");
    }
  }
}

}  // namespace

std::map<std::string, RulesetFacts> checkRulesets(const Model& m) {
  std::map<std::string, RulesetFacts> out;
  for (const auto& r : m.Rules) {
    for (const auto& name : r.DstRuleset) {
      auto [it, fresh] = out.try_emplace(name);
      if (!fresh) continue;
      RulesetFacts& f = it->second;
      for (const auto& rs : m.Rulesets) f.exists = f.exists || rs.Name == name;
      auto [domains, ips] = genExpandRuleset(m, name);
      f.domains = domains.size();
      f.ips = ips.size();
      for (const auto* list : {&domains, &ips}) {
        for (const auto& e : *list) {
          std::string_view t = trimSpace(e);
          if (t.starts_with("geosite:") || t.starts_with("geoip:") || t.starts_with("ext:"))
            f.geo.emplace_back(t);
        }
      }
    }
  }
  return out;
}

void checkConfiguration(const CheckInput& in, Findings& out) {
  const Model& m = in.m;
  invalidRules(m, out);
  targetProblems(m, out);
  disabledNodesUsed(m, out);
  emptyChains(m, out);
  rulesetsOfRules(in, out);
  generated(m, out);
  checkShadowedRules(m, in.rulesets, out);
  domainsWithoutSniffing(in, out);
  portCollisions(m, out);
  namesUsedTwice(m, out);
  unreadOptions(in, out);
}

}  // namespace tovrask
