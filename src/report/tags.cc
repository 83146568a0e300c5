// Outbound tags of nodes as the generator gives them ("g_GROUP_member" for
// group members, "node_NAME" for nodes that rules and chains name).
#include <set>

#include "generator/builder.h"
#include "model/values.h"
#include "report/report.h"

namespace tovrask {

std::map<std::string, std::string> stNodeTags(const Model& m) {
  std::map<std::string, std::string> tags;
  builder b(m);
  for (const auto& g : m.Groups) {
    for (const Node* n : b.groupMembers(g)) {
      tags.try_emplace(n->Name, "g_" + g.Name + "_" + sanitize(n->Name));
    }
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
  for (const auto& n : m.Nodes) {
    if (named.contains(n.Name)) tags.try_emplace(n.Name, "node_" + sanitize(n.Name));
  }
  return tags;
}

std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> stTagIndex(
    const Model& m) {
  std::map<std::string, std::string> toNode, toGroup;
  builder b(m);
  for (const auto& g : m.Groups) {
    for (const Node* n : b.groupMembers(g)) {
      std::string tag = "g_" + g.Name + "_" + sanitize(n->Name);
      toNode[tag] = n->Name;
      toGroup[tag] = g.Name;
    }
  }
  for (const auto& n : m.Nodes) toNode.try_emplace("node_" + sanitize(n.Name), n.Name);
  return {std::move(toNode), std::move(toGroup)};
}

}  // namespace tovrask
