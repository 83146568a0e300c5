#include "generator/tags.h"

#include "generator/builder.h"

namespace tovrask {

std::string genGroupTag(std::string_view group) { return "g_" + std::string(group); }

std::string genGroupPrefix(std::string_view group) { return "g_" + std::string(group) + "_"; }

std::string genMemberTag(std::string_view prefix, std::string_view node) {
  return std::string(prefix) + sanitize(node);
}

std::string genNodeTag(std::string_view node) { return "node_" + sanitize(node); }

std::vector<std::vector<const Node*>> genGroupMembers(const Model& m) {
  // One builder for all groups: its index of nodes by subscription is built once.
  builder b(m);
  std::vector<std::vector<const Node*>> out;
  out.reserve(m.Groups.size());
  for (const auto& g : m.Groups) out.push_back(b.groupMembers(g));
  return out;
}

}  // namespace tovrask
