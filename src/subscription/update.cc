/*
 * Walks the configured subscriptions and takes each selected one through name check, fetch, cache
 * load, reconciliation and save. The old cache is loaded only after a successful fetch, so a
 * failed one leaves the saved nodes and their stale counts as they were. Caches saved before a
 * later save fails stay saved.
 */
#include "subscription/update.h"

#include "model/uci.h"
#include "platform/text.h"
#include "subscription/cache.h"
#include "subscription/fetch.h"
#include "subscription/names.h"
#include "subscription/reconcile.h"

namespace tovrask {

Result<bool> UpdateSubscriptions(System& sys, const std::optional<std::string>& wanted, const SubNote& note) {
  auto m = ReadUCI(sys);
  if (!m) return std::unexpected(m.error());
  bool done = false;
  bool changed = false;
  for (const Subscription& s : m->Subscriptions) {
    if (!s.Enabled || (wanted && s.Name != *wanted)) continue;
    if (auto ok = checkSubName(s.Name); !ok) {
      note(s.Name, ok.error().message);
      continue;
    }
    auto fetched = FetchSubscriptionFull(sys, s);
    if (!fetched) {
      note(s.Name, fetched.error().message);
      continue;
    }
    SubCache previous = LoadSubCache(sys, s.Name);
    // A fetch without a usage record keeps the last one; its fetched_at
    // tells how old it is.
    std::optional<SubUserinfo> usage = fetched->userinfo ? fetched->userinfo : previous.Userinfo;
    bool listChanged = false;
    // `previous` is consumed here, which is why its usage record was copied out above.
    SubCache next =
        ReconcileSub(std::move(previous), s.Name, std::move(fetched->links), sys.nowUnix(), &listChanged);
    // ReconcileSub returns a record without usage, so it has to be set before the save.
    next.Userinfo = std::move(usage);
    if (auto st = SaveSubCache(sys, next); !st) return std::unexpected(st.error());
    changed = changed || listChanged;
    note(s.Name, std::to_string(next.Nodes.size()) + " nodes");
    done = true;
  }
  if (!done && wanted) return err("subscription " + quote(*wanted) + " not found or disabled");
  return changed;
}

}  // namespace tovrask
