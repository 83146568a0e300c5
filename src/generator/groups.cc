// Groups of nodes behind balancers, and the standalone outbounds of nodes
// that rules and chain hops name directly.
#include <re2/re2.h>

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "generator/builder.h"
#include "model/values.h"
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
  std::string s = toLower(g.Strategy);
  if (s == "random") return Json{{"type", "random"}};
  if (s == "roundrobin") return Json{{"type", "roundRobin"}};
  if (s == "leastload") return Json{{"type", "leastLoad"}};
  if (s == "failover") return Json{{"type", "leastLoad"}, {"expected", 1}};
  return Json{{"type", "leastPing"}};
}

bool genUsesObservatory(std::string_view strategy) {
  std::string s = toLower(strategy);
  return s == "leastping" || s == "leastload" || s == "failover";
}

const Node* genFindNodeWithURI(const Model& m, std::string_view name) {
  for (const auto& n : m.Nodes) {
    if (n.Name == name && !n.URI.empty()) return &n;
  }
  return nullptr;
}

namespace {

// The members of a group, in order, as pointers into the Model: the
// generator reads them once per group and need not copy thousands of nodes.
std::vector<const Node*> groupMembers(const Model& m, const Group& g) {
  auto include = compileRegexps(g.Include);
  auto exclude = compileRegexps(g.Exclude);
  auto passes = [&](const Node& n) {
    return (include.empty() || anyMatch(include, n.Name)) && !anyMatch(exclude, n.Name);
  };

  std::vector<const Node*> out;
  if (g.Source != "manual") {
    for (const auto& n : m.Nodes) {
      if (n.FromSub == g.Subscription && !n.Stale && passes(n)) out.push_back(&n);
    }
    return out;
  }

  // Manual: every listed name, in list order, takes each matching hand-made
  // node in Model order. One pass over the nodes gathers them by name.
  std::unordered_map<std::string_view, std::vector<const Node*>> byName;
  for (const auto& name : g.Nodes) byName.try_emplace(name);
  for (const auto& n : m.Nodes) {
    if (!n.FromSub.empty() || !n.Enabled) continue;
    auto it = byName.find(n.Name);
    if (it != byName.end() && passes(n)) it->second.push_back(&n);
  }
  for (const auto& name : g.Nodes) {
    const auto& found = byName.at(name);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

}  // namespace

std::vector<Node> builder::resolveGroupMembers(const Group& g) const {
  std::vector<Node> out;
  for (const Node* n : groupMembers(m, g)) out.push_back(*n);
  return out;
}

// The group's share links become member outbounds; the returned tag is
// where traffic for the group goes: "direct", the single member, or the balancer.
Result<std::string> builder::emitGroup(const Group& g, const std::string& prefix,
                                       const std::string& balTagName, const std::string& proxyTag) {
  std::vector<std::string> memberTags;
  for (const Node* n : groupMembers(m, g)) {
    std::string tag = prefix + sanitize(n->Name);
    // The first outbound with a tag wins; checking first saves the parse.
    if (emittedTag.contains(tag)) continue;
    auto ob = ParseShareLink(n->URI, tag);
    if (!ob) continue;  // a member that does not parse is left out
    withMark(*ob);
    if (!proxyTag.empty()) (*ob)["proxySettings"] = Json{{"tag", proxyTag}};
    outbounds.push_back(std::move(*ob));
    emittedTag.insert(tag);
    memberTags.push_back(std::move(tag));
  }

  if (memberTags.empty()) return std::string("direct");
  if (g.Strategy == "single" || memberTags.size() == 1) return memberTags.front();

  Json bal = Json::object();
  bal["tag"] = balTagName;
  bal["selector"] = Json::array({prefix});
  bal["strategy"] = genStrategyObject(g);
  bal["fallbackTag"] = groupFallbackOr(g.Name);
  balancers.push_back(std::move(bal));
  balTag.insert(balTagName);
  if (genUsesObservatory(g.Strategy)) observatory.push_back(prefix);
  return balTagName;
}

Status builder::buildGroups() {
  for (const auto& g : m.Groups) {
    auto tag = emitGroup(g, "g_" + g.Name + "_", "g_" + g.Name, "");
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
  auto collect = [&](const std::string& target) {
    auto [kind, name] = splitTarget(target);
    if (kind == "node" && seen.insert(name).second) names.push_back(std::move(name));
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
    std::string tag = "node_" + sanitize(name);
    if (emittedTag.contains(tag)) continue;
    auto ob = ParseShareLink(n->URI, tag);
    if (!ob) return err("node " + quote(name) + ": " + ob.error().message);
    withMark(*ob);
    outbounds.push_back(std::move(*ob));
    emittedTag.insert(std::move(tag));
  }
  return {};
}

}  // namespace tovrask
