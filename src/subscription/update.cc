#include "subscription/update.h"

#include <new>

#include "model/uci.h"
#include "platform/text.h"
#include "subscription/cache.h"
#include "subscription/fetch.h"
#include "subscription/last_error.h"
#include "subscription/names.h"
#include "subscription/reconcile.h"

namespace tovrask {

namespace {

// "42 nodes (clash); skipped 3: transport h2 removed 1, unsupported type tuic 2":
// the current nodes, the body's format (and why it has none, where that is
// known), the nodes kept stale, and the entries that gave none by reason.
std::string updateLine(const SubCache& c, const SubBody& body) {
  int64_t stale = 0;
  for (const CachedNode& n : c.Nodes) stale += n.Stale;
  std::string line = std::to_string(static_cast<int64_t>(c.Nodes.size()) - stale) + " nodes (" + body.format;
  line += body.note.empty() ? ")" : ": " + body.note + ")";
  if (stale > 0) line += "; stale " + std::to_string(stale);
  if (!body.skipped.empty()) {
    int64_t total = 0;
    std::string reasons;
    for (const auto& [reason, count] : body.skipped) {
      total += count;
      reasons += (reasons.empty() ? "" : ", ") + reason + " " + std::to_string(count);
    }
    line += "; skipped " + std::to_string(total) + ": " + reasons;
  }
  return line;
}

// The failure as the note says it, recorded for `sub show`; a record that
// cannot be written is said too.
std::string recordFailure(System& sys, const std::string& name, const std::string& message) {
  if (auto st = subRecordError(sys, name, {sys.nowUnix(), message}); !st) {
    return message + " (not recorded: " + st.error().message + ")";
  }
  return message;
}

// One subscription's turn: its failure, or the note of its saved cache.
Status updateOne(System& sys, const Subscription& s, bool& changed, const SubNote& note) {
  auto fetched = FetchSubscriptionFull(sys, s);
  if (!fetched) return std::unexpected(fetched.error());
  SubCache previous = LoadSubCache(sys, s.Name);
  // A fetch without a usage record keeps the last one; its fetched_at
  // tells how old it is.
  std::optional<SubUserinfo> usage = fetched->userinfo ? fetched->userinfo : previous.Userinfo;
  bool listChanged = false;
  SubCache next = ReconcileSub(std::move(previous), s.Name, std::move(fetched->body.links),
                               std::move(fetched->body.keys), sys.nowUnix(), &listChanged);
  next.Userinfo = std::move(usage);
  next.Format = fetched->body.format;
  next.Skipped = fetched->body.skipped;
  next.Ignored = fetched->body.ignored;
  if (auto st = SaveSubCache(sys, next); !st) return st;
  changed = changed || listChanged;
  std::string line = updateLine(next, fetched->body);
  if (auto st = subClearError(sys, s.Name); !st)
    line += " (last error not cleared: " + st.error().message + ")";
  note(s.Name, line);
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
    // A name that cannot be a file name has no record either.
    if (auto ok = checkSubName(s.Name); !ok) {
      ++out.failed;
      note(s.Name, ok.error().message);
      continue;
    }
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
      note(s.Name, recordFailure(sys, s.Name, st.error().message));
    }
  }
  if (out.attempted == 0 && wanted) return err("subscription " + quote(*wanted) + " not found or disabled");
  return out;
}

}  // namespace tovrask
