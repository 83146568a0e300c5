// Per-subscription cache files /etc/xray/subs/NAME.json.
#pragma once

#include <string>
#include <vector>

#include "model/model.h"
#include "platform/error.h"

namespace tovrask {

// Fields are defined with the cache file format (see cache.cc).
struct CachedNode;
struct SubCache;

// Appends the cached nodes of every subscription of `m` to m.Nodes.
void loadCacheNodesInto(Model& m);

}  // namespace tovrask
