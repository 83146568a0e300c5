// Groups of nodes behind balancers, and the standalone outbounds of nodes
// that rules and chain hops name directly.
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "generator/builder.h"
#include "generator/tags.h"
#include "platform/text.h"
#include "sharelink/sharelink.h"

namespace tovrask {

std::vector<std::unique_ptr<re2::RE2>> compileRegexps(const StringList& patterns) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);  // a bad pattern is dropped, not reported
  std::vector<std::unique_ptr<re2::RE2>> out;
  for (const auto& p : patterns) {
    auto re = std::make_unique<re2::RE2>(p, opts);
    if (re->ok()) out.push_back(std::move(re));
  }
  return out;
}

bool anyMatch(const std::vector<std::unique_ptr<re2::RE2>>& res, std::string_view s) {
  for (const auto& re : res) {
    if (re2::RE2::PartialMatch(s, *re)) return true;
  }
  return false;
}

Json genStrategyObject(const Group& g) {
  switch (g.Strategy.value()) {
    case BalancerStrategy::Random:
      return Json{{"type", "random"}};
    case BalancerStrategy::RoundRobin:
      return Json{{"type", "roundRobin"}};
    case BalancerStrategy::LeastLoad:
      return Json{{"type", "leastLoad"}};
    case BalancerStrategy::Failover:
      return Json{{"type", "leastLoad"}, {"expected", 1}};
    default:
      return Json{{"type", "leastPing"}};
  }
}

bool genUsesObservatory(BalancerStrategy s) {
  return s == BalancerStrategy::LeastPing || s == BalancerStrategy::LeastLoad ||
         s == BalancerStrategy::Failover;
}

const Node* genFindNodeWithURI(const Model& m, std::string_view name) {
  for (const auto& n : m.Nodes) {
    if (n.Name == name && !n.URI.empty()) return &n;
  }
  return nullptr;
}

// The members of a group, in order, as pointers into the Model: the
// generator reads them once per group and need not copy thousands of nodes.
// Groups of the Model are resolved once: a chain layer that names a group
// takes its members again (30 of the 130 resolutions on bench/gen). Others
// (a group built by a caller) are resolved each time.
std::vector<const Node*> builder::groupMembers(const Group& g) const {
  std::less<const Group*> before;  // a total order even for unrelated pointers
  const bool inModel = !m.Groups.empty() && !before(&g, &m.Groups.front()) && !before(&m.Groups.back(), &g);
  if (inModel) {
    if (auto it = memberCache.find(&g); it != memberCache.end()) return it->second;
  }

  // Nodes by subscription ("" for hand-made ones) in Model order, indexed on
  // first use: each group then looks at its own subscription's nodes instead
  // of comparing the subscription of every node (600,000 comparisons on bench/gen).
  if (nodesBySub.empty()) {
    for (const auto& n : m.Nodes) nodesBySub[n.FromSub].push_back(&n);
  }
  static const std::vector<const Node*> kNone;
  const bool manual = g.Source.value() == GroupSource::Manual;
  auto bucket = nodesBySub.find(manual ? "" : std::string_view(g.Subscription));
  const auto& candidates = bucket != nodesBySub.end() ? bucket->second : kNone;

  auto include = compileRegexps(g.Include);
  auto exclude = compileRegexps(g.Exclude);
  auto passes = [&](const Node& n) {
    return (include.empty() || anyMatch(include, n.Name)) && !anyMatch(exclude, n.Name);
  };

  std::vector<const Node*> out;
  if (!manual) {
    for (const Node* n : candidates) {
      if (!n->Stale && passes(*n)) out.push_back(n);
    }
  } else {
    // Manual: every listed name, in list order, takes each matching hand-made
    // node in Model order. One pass over the nodes gathers them by name.
    std::unordered_map<std::string_view, std::vector<const Node*>> byName;
    for (const auto& name : g.Nodes) byName.try_emplace(name);
    for (const Node* n : candidates) {
      if (!n->Enabled) continue;
      auto it = byName.find(n->Name);
      if (it != byName.end() && passes(*n)) it->second.push_back(n);
    }
    for (const auto& name : g.Nodes) {
      const auto& found = byName.at(name);
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  if (inModel) memberCache.emplace(&g, out);
  return out;
}

std::vector<Node> builder::resolveGroupMembers(const Group& g) const {
  std::vector<Node> out;
  for (const Node* n : groupMembers(g)) out.push_back(*n);
  return out;
}

namespace {

// The link read into `rec`, or why it gives no outbound: its parse error,
// or what the core would refuse in it (the core refuses the whole document
// for one such outbound).
Status readLink(const std::string& uri, LinkRecord& rec) {
  if (uri.empty()) return err("no share link");
  LinkCheck check;
  if (auto st = parseShareLinkInto(uri, rec, &check); !st) return st;
  if (check.coreRefuses()) return err(check.refusalMessage());
  return {};
}

// A chain's later layers dial through the SOCKS loop to the layer before
// (sockopt.dialerProxy). Whether the core's hysteria dialer honours that
// for its QUIC is not known here; refused rather than left to go out
// straight from the router.
constexpr std::string_view kHysteriaHop = "a hysteria node can only be a chain's first hop";

}  // namespace

void builder::warnLeftOut(const Node& n, std::string_view where, const std::string& why) {
  std::string line = "node " + quote(n.Name) + ": " + std::string(where) + why + "; left out";
  if (warned.insert(line).second) warnings.push_back(std::move(line));
}

// As text, each use reads the link (a few microseconds with the record)
// and keeps only a reference to it; the writer reads it again. As trees,
// the outbound of a link's first use is copied for the later ones, by the
// Model's URI (a view: the Model outlives the builder).
Status builder::emitNode(const Node& n, std::string_view tag, std::string_view proxyTag) {
  if (textOutbounds) {
    if (auto st = readLink(n.URI, record); !st) {
      // Kept, as trees keep it: what the configuration check reports.
      linkOutbound.try_emplace(n.URI, std::unexpected(st.error()));
      return st;
    }
    if (!proxyTag.empty() && record.protocol == LinkProtocol::Hysteria) return err(std::string(kHysteriaHop));
    uint32_t via = 0;
    if (!proxyTag.empty()) {
      // A chain layer's members all dial through one tag: the last one kept.
      if (proxyTags.empty() || proxyTags.back() != proxyTag) proxyTags.push_back(proxyTag);
      via = static_cast<uint32_t>(proxyTags.size());
    }
    outboundEntries.push_back({&n.URI, tag, 0, via});
    return {};
  }
  auto [it, fresh] = linkOutbound.try_emplace(n.URI);
  Json ob;
  if (fresh) {
    if (auto st = readLink(n.URI, record); !st) {
      it->second = std::unexpected(st.error());
    } else {
      ob = record.outbound(tag);
      withMark(ob);
      it->second = LinkOutbound{outbounds.size(), record.protocol == LinkProtocol::Hysteria};
    }
  }
  if (!it->second) return std::unexpected(it->second.error());
  const LinkOutbound entry = *it->second;
  if (!proxyTag.empty() && entry.hysteria) {
    // Nothing was appended for the index to name: a later use reads the
    // link again.
    if (fresh) linkOutbound.erase(it);
    return err(std::string(kHysteriaHop));
  }
  if (!fresh) {
    // The parser puts the tag only under "tag" and never writes a
    // dialerProxy, so this is what reading under `tag` would give.
    ob = outbounds[entry.index];
    ob["tag"] = tag;
    withDialer(ob, {});
  }
  if (!proxyTag.empty()) withDialer(ob, proxyTag);
  outbounds.push_back(std::move(ob));
  return {};
}

void builder::releaseBuildState() {
  std::unordered_set<std::string_view>().swap(emittedTag);
  std::vector<EmittedGroup>().swap(emittedGroups);
  decltype(memberCache)().swap(memberCache);
  decltype(nodesBySub)().swap(nodesBySub);
  decltype(linkOutbound)().swap(linkOutbound);
  record = LinkRecord();
}

void builder::addOutbound(Json ob) {
  if (textOutbounds) {
    outboundEntries.push_back(OutboundEntry{.object = static_cast<uint32_t>(otherOutbounds.size())});
    otherOutbounds.push_back(std::move(ob));
  } else {
    outbounds.push_back(std::move(ob));
  }
}

// The group's share links become member outbounds; the returned tag is
// where traffic for the group goes: "direct", the single member, or the balancer.
Result<std::string> builder::emitGroup(const Group& g, const std::string& prefix,
                                       const std::string& balTagName, const std::string& proxyTag,
                                       std::string_view where) {
  const auto members = groupMembers(g);
  std::vector<std::string_view> memberTags;
  memberTags.reserve(members.size());
  std::string_view via = proxyTag.empty() ? std::string_view() : keepTag(proxyTag);
  for (const Node* n : members) {
    std::string tag = genMemberTag(prefix, n->Name);
    // The first outbound with a tag wins; checking first saves the parse.
    if (emittedTag.contains(tag)) continue;
    std::string_view kept = keepTag(tag);
    // A member without an outbound is left out, and said so: one node
    // never costs the group, let alone the document.
    if (auto s = emitNode(*n, kept, via); !s) {
      warnLeftOut(*n, where, s.error().message);
      continue;
    }
    emittedTag.insert(kept);
    memberTags.push_back(kept);
  }

  if (memberTags.empty()) {
    emittedGroups.push_back({-1, prefix, balTagName, {}});
    return std::string("direct");
  }
  std::string single(memberTags.front());
  bool one = g.Strategy.value() == BalancerStrategy::Single || memberTags.size() == 1;
  emittedGroups.push_back({-1, prefix, balTagName, std::move(memberTags)});
  if (one) return single;

  Json bal = Json::object();
  bal["tag"] = balTagName;
  bal["selector"] = Json::array({prefix});
  bal["strategy"] = genStrategyObject(g);
  bal["fallbackTag"] = groupFallbackOr(g.Name);
  balancers.push_back(std::move(bal));
  emittedGroups.back().balancer = static_cast<long>(balancers.size()) - 1;
  balTag.insert(balTagName);
  if (genUsesObservatory(g.Strategy.value())) {
    emittedGroups.back().subject = static_cast<long>(observatory.size());
    observatory.push_back(prefix);
  }
  return balTagName;
}

void builder::separateSelectors() {
  // Subject index -> the members of its group. By group, not by prefix: two
  // groups of one name share the prefix but not their members.
  std::map<size_t, const std::vector<std::string_view>*> ownTags;
  // Whether a group with another prefix has a tag (a member's, or its
  // balancer's) that the selector `prefix` catches. Every member tag starts
  // with its group's prefix, so the members decide by the prefixes alone
  // unless the other prefix is a shorter start of this one; no list of
  // every tag is made (at 50,000 nodes it was 1.5 MB at gen's peak).
  auto catches = [this](std::string_view prefix) {
    for (const auto& other : emittedGroups) {
      if (other.prefix == prefix) continue;
      if (other.balancer >= 0 && std::string_view(other.balTag).starts_with(prefix)) return true;
      std::string_view theirs = other.prefix;
      if (theirs.starts_with(prefix)) {
        if (!other.members.empty()) return true;
      } else if (prefix.starts_with(theirs)) {
        for (std::string_view t : other.members) {
          if (t.starts_with(prefix)) return true;
        }
      }
    }
    return false;
  };
  for (size_t i = 0; i < emittedGroups.size(); ++i) {
    const auto& g = emittedGroups[i];
    if (g.balancer < 0) continue;
    bool clash = catches(g.prefix);
    if (!clash) continue;
    balancers[static_cast<size_t>(g.balancer)]["selector"] = toAny({g.members.begin(), g.members.end()});
    if (g.subject >= 0) ownTags[static_cast<size_t>(g.subject)] = &g.members;
  }
  if (ownTags.empty()) return;
  std::vector<std::string> subjects;
  for (size_t i = 0; i < observatory.size(); ++i) {
    auto it = ownTags.find(i);
    if (it == ownTags.end()) {
      subjects.push_back(std::move(observatory[i]));
    } else {
      subjects.insert(subjects.end(), it->second->begin(), it->second->end());
    }
  }
  observatory = std::move(subjects);
}

Status builder::buildGroups() {
  for (const auto& g : m.Groups) {
    auto tag = emitGroup(g, genGroupPrefix(g.Name), genGroupTag(g.Name), "");
    if (!tag) return std::unexpected(tag.error());
    groupTag[g.Name] = std::move(*tag);
  }
  return {};
}

Status builder::buildStandaloneNodes() {
  // Names in the order that rules, then chain hops, first mention them, so
  // the same configuration always gives the same document.
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  auto collect = [&](const TargetWord& target) {
    const TargetRef& t = target.value();
    if (t.kind == TargetKind::Node && seen.insert(t.name).second) names.push_back(t.name);
  };
  for (const auto& r : m.Rules) collect(r.Target);
  for (const auto& c : m.Chains) {
    for (const auto& hop : c.Hops) collect(hop);
  }
  if (names.empty()) return {};

  // First node with a share link per name, found in one pass over the nodes.
  std::unordered_map<std::string_view, const Node*> first;
  for (const auto& n : names) first.emplace(n, nullptr);
  for (const auto& n : m.Nodes) {
    if (n.URI.empty()) continue;
    auto it = first.find(n.Name);
    if (it != first.end() && it->second == nullptr) it->second = &n;
  }

  for (const auto& name : names) {
    const Node* n = first.at(name);
    if (!n) continue;
    std::string tag = genNodeTag(name);
    if (emittedTag.contains(tag)) continue;
    std::string_view kept = keepTag(tag);
    if (auto s = emitNode(*n, kept, ""); !s) return err("node " + quote(name) + ": " + s.error().message);
    emittedTag.insert(kept);
  }
  return {};
}

}  // namespace tovrask
