// `sub update`: fetch each enabled subscription, reconcile its links with
// the cache and save the cache.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/system.h"

namespace tovrask {

// What the walk has to say about one subscription: a failure that did not
// stop the others, or the number of nodes it now has.
using SubNote = std::function<void(const std::string& name, const std::string& message)>;

// Updates every enabled subscription, or only `wanted`. A subscription that
// cannot be fetched is a note and the others still get their turn; a cache
// that cannot be saved ends the walk. Returns whether any cache's list of
// (name, link, stale) changed. A `wanted` name that is not an enabled
// subscription that got its turn is an error.
Result<bool> UpdateSubscriptions(System& sys, const std::optional<std::string>& wanted, const SubNote& note);

}  // namespace tovrask
