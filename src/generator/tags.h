// The tag scheme of node and group outbounds, in one place: the generator
// writes these tags into the document, and the reports read traffic and
// balancer choices back by them.
//   group balancer   "g_GROUP"
//   group member     "g_GROUP_" + sanitised node name
//   standalone node  "node_" + sanitised node name (a node that rules or
//                    chain hops name directly)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace tovrask {

std::string genGroupTag(std::string_view group);
// The prefix of the group's member tags; its balancer selects by it.
std::string genGroupPrefix(std::string_view group);
// A member's tag under a group's (or chain layer's) prefix.
std::string genMemberTag(std::string_view prefix, std::string_view node);
std::string genNodeTag(std::string_view node);

// The member nodes of every group of `m`, in the order of m.Groups, as the
// generator chooses them (manual lists, subscription filters).
std::vector<std::vector<const Node*>> genGroupMembers(const Model& m);

}  // namespace tovrask
