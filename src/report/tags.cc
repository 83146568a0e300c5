// Outbound tags of nodes as the generator gives them (generator/tags.h).
#include <set>

#include "generator/tags.h"
#include "model/values.h"
#include "report/report.h"

namespace tovrask {

// Groups are walked before single nodes and try_emplace never overwrites, so the order of the
// steps decides which tag a node gets. A member of two groups keeps the tag from the first.
std::map<std::string, std::string> stNodeTags(const Model& m) {
  std::map<std::string, std::string> tags;
  auto members = genGroupMembers(m);
  for (size_t i = 0; i < m.Groups.size(); ++i) {
    std::string prefix = genGroupPrefix(m.Groups[i].Name);
    for (const Node* n : members[i]) tags.try_emplace(n->Name, genMemberTag(prefix, n->Name));
  }
  std::set<std::string> named;
  auto note = [&](const std::string& target) {
    auto [kind, name] = splitTarget(target);
    if (kind == "node") named.insert(name);
  };
  for (const auto& r : m.Rules) note(r.Target);
  for (const auto& c : m.Chains) {
    for (const auto& h : c.Hops) note(h);
  }
  // Walking the Model's nodes, not the collected names, keeps out targets that match no node.
  for (const auto& n : m.Nodes) {
    if (named.contains(n.Name)) tags.try_emplace(n.Name, genNodeTag(n.Name));
  }
  return tags;
}

// Unlike stNodeTags, this covers every tag a node can have: a member of two groups is found under
// both of its member tags.
std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> stTagIndex(const Model& m) {
  std::map<std::string, std::string> toNode, toGroup;
  auto members = genGroupMembers(m);
  for (size_t i = 0; i < m.Groups.size(); ++i) {
    const Group& g = m.Groups[i];
    std::string prefix = genGroupPrefix(g.Name);
    for (const Node* n : members[i]) {
      std::string tag = genMemberTag(prefix, n->Name);
      toNode[tag] = n->Name;
      toGroup[tag] = g.Name;
    }
  }
  // Own tags are added whether or not a rule names the node, and never displace a member tag of
  // the same text.
  for (const auto& n : m.Nodes) toNode.try_emplace(genNodeTag(n.Name), n.Name);
  return {std::move(toNode), std::move(toGroup)};
}

}  // namespace tovrask
