#include "subscription/update.h"

#include <new>

#include "model/uci.h"
#include "platform/text.h"
#include "subscription/cache.h"
#include "subscription/fetch.h"
#include "subscription/names.h"
#include "subscription/reconcile.h"

namespace tovrask {

namespace {

// One subscription's turn: its failure, or the note of its saved cache.
Status updateOne(System& sys, const Subscription& s, bool& changed, const SubNote& note) {
  if (auto ok = checkSubName(s.Name); !ok) return ok;
  auto fetched = FetchSubscriptionFull(sys, s);
  if (!fetched) return std::unexpected(fetched.error());
  SubCache previous = LoadSubCache(sys, s.Name);
  // A fetch without a usage record keeps the last one; its fetched_at
  // tells how old it is.
  std::optional<SubUserinfo> usage = fetched->userinfo ? fetched->userinfo : previous.Userinfo;
  bool listChanged = false;
  SubCache next =
      ReconcileSub(std::move(previous), s.Name, std::move(fetched->links), sys.nowUnix(), &listChanged);
  next.Userinfo = std::move(usage);
  if (auto st = SaveSubCache(sys, next); !st) return st;
  changed = changed || listChanged;
  note(s.Name, std::to_string(next.Nodes.size()) + " nodes");
  return {};
}

}  // namespace

Result<SubUpdateOutcome> UpdateSubscriptions(System& sys, const std::optional<std::string>& wanted,
                                             const SubNote& note) {
  auto m = ReadUCI(sys);
  if (!m) return std::unexpected(m.error());
  SubUpdateOutcome out;
  for (const Subscription& s : m->Subscriptions) {
    if (!s.Enabled || (wanted && s.Name != *wanted)) continue;
    ++out.attempted;
    Status st;
    // One subscription too large to hold costs its own turn: the caches
    // saved before it still count as changed.
    try {
      st = updateOne(sys, s, out.changed, note);
    } catch (const std::bad_alloc&) {
      st = err("out of memory");
    } catch (const std::exception& e) {
      st = err(e.what());
    }
    if (!st) {
      ++out.failed;
      note(s.Name, st.error().message);
    }
  }
  if (out.attempted == 0 && wanted) return err("subscription " + quote(*wanted) + " not found or disabled");
  return out;
}

}  // namespace tovrask
