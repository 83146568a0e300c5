// `sub update`: fetch each enabled subscription, reconcile its links with
// the cache and save the cache.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/system.h"

namespace tovrask {

// What the walk has to say about one subscription: why it failed, or the
// number of nodes it now has.
using SubNote = std::function<void(const std::string& name, const std::string& message)>;

// What a walk did: the subscriptions that had their turn, how many of them
// could not be fetched or saved, and whether any saved cache's list of
// (name, link, stale) changed. A cache saved before another subscription
// failed still counts as a change.
struct SubUpdateOutcome {
  int attempted = 0;
  int failed = 0;
  bool changed = false;
};

// Updates every enabled subscription, or only `wanted`. A subscription that
// cannot be fetched or saved is a note, and the others still get their
// turn. Errors: the configuration cannot be read, or `wanted` names no
// enabled subscription.
Result<SubUpdateOutcome> UpdateSubscriptions(System& sys, const std::optional<std::string>& wanted,
                                             const SubNote& note);

}  // namespace tovrask
