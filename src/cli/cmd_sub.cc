// Handler of "sub update [NAME] [--unchanged-status]": fetch each enabled
// subscription, reconcile its links with the cache and save the cache.
#include <new>
#include <optional>

#include "cli/commands.h"
#include "cli/output.h"
#include "model/uci.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "subscription/cache.h"
#include "subscription/fetch.h"
#include "subscription/names.h"
#include "subscription/reconcile.h"

namespace tovrask {

namespace {

void warn(const std::string& name, const std::string& message) {
  writeStderr("sub " + quote(name) + ": " + message + "\n");
}

// "sub update [NAME] [--unchanged-status]": scripts that reconcile after an
// update ask for status 3 when no node list changed, instead of comparing
// the cache files themselves.
constexpr int kUnchangedStatus = 3;

int subUpdate(const std::optional<std::string>& wanted, bool unchangedStatus) {
  auto m = ReadUCI();
  if (!m) return fail(m.error());
  bool done = false;
  bool changed = false;
  for (const Subscription& s : m->Subscriptions) {
    if (!s.Enabled || (wanted && s.Name != *wanted)) continue;
    // A failed subscription is a warning; the others still get their turn.
    if (auto ok = checkSubName(s.Name); !ok) {
      warn(s.Name, ok.error().message);
      continue;
    }
    auto fetched = FetchSubscriptionFull(s);
    if (!fetched) {
      warn(s.Name, fetched.error().message);
      continue;
    }
    SubCache previous = LoadSubCache(s.Name);
    // A fetch without a usage record keeps the last one; its fetched_at
    // tells how old it is.
    std::optional<SubUserinfo> usage = fetched->userinfo ? fetched->userinfo : previous.Userinfo;
    bool listChanged = false;
    SubCache next =
        ReconcileSub(std::move(previous), s.Name, std::move(fetched->links), nowUnix(), &listChanged);
    next.Userinfo = std::move(usage);
    if (auto st = SaveSubCache(next); !st) return fail(st.error());
    changed = changed || listChanged;
    warn(s.Name, std::to_string(next.Nodes.size()) + " nodes");
    done = true;
  }
  if (!done && wanted) return fail(Error{"subscription " + quote(*wanted) + " not found or disabled"});
  return unchangedStatus && !changed ? kUnchangedStatus : 0;
}

}  // namespace

int cmdSub(const Args& args) {
  if (args.empty() || args[0] != "update") {
    writeStderr("usage: tovrask sub update [NAME]\n");
    return 2;
  }
  std::optional<std::string> wanted;
  bool unchangedStatus = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--unchanged-status") {
      unchangedStatus = true;
    } else if (!wanted) {
      wanted = args[i];  // further words are ignored
    }
  }
  try {
    return subUpdate(wanted, unchangedStatus);
  } catch (const std::bad_alloc&) {
    return fail(Error{"out of memory"});
  } catch (const std::exception& e) {
    return fail(Error{e.what()});
  }
}

}  // namespace tovrask
