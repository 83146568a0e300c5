// Reconciling a fetched list of links with the cached nodes, by fingerprint:
// a node keeps its first-seen time across fetches, and a node that drops out
// stays, stale and disabled, for three more successful fetches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "subscription/cache.h"

namespace tovrask {

// A node missing from more successful fetches in a row than this is dropped.
inline constexpr int64_t kStaleLimit = 3;

// The next cache record of subscription `name` after a successful fetch of
// `links` at time `now`: the links that can become nodes in order (the first
// of each fingerprint; linkSkipReason says which cannot), then the previous
// nodes the fetch missed, one stale count further. The record carries no userinfo. With `listChanged`, tells
// whether what the generated configuration uses of the node list changed: the sequence of (name, link,
// stale); times, stale counts and the usage record do not count. Both inputs are consumed.
SubCache ReconcileSub(SubCache prev, const std::string& name, std::vector<std::string> links, int64_t now,
                      bool* listChanged = nullptr);

// The same for links that can all become nodes, each with its fingerprint
// key (`keys`, as SubBody has them): the list is not parsed again.
SubCache ReconcileSub(SubCache prev, const std::string& name, std::vector<std::string> links,
                      std::vector<uint64_t> keys, int64_t now, bool* listChanged = nullptr);

}  // namespace tovrask
