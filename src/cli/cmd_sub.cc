// Handler of "sub update [NAME]": fetch each enabled subscription, reconcile
// its links with the cache and save the cache.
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

int subUpdate(const std::optional<std::string>& wanted) {
  auto m = ReadUCI();
  if (!m) return fail(m.error());
  bool done = false;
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
    SubCache next = ReconcileSub(std::move(previous), s.Name, std::move(fetched->links), nowUnix());
    next.Userinfo = std::move(usage);
    if (auto st = SaveSubCache(next); !st) return fail(st.error());
    warn(s.Name, std::to_string(next.Nodes.size()) + " nodes");
    done = true;
  }
  if (!done && wanted) return fail(Error{"subscription " + quote(*wanted) + " not found or disabled"});
  return 0;
}

}  // namespace

int cmdSub(const Args& args) {
  if (args.empty() || args[0] != "update") {
    writeStderr("usage: tovrask sub update [NAME]\n");
    return 2;
  }
  std::optional<std::string> wanted;
  if (args.size() > 1) wanted = args[1];
  try {
    return subUpdate(wanted);
  } catch (const std::bad_alloc&) {
    return fail(Error{"out of memory"});
  } catch (const std::exception& e) {
    return fail(Error{e.what()});
  }
}

}  // namespace tovrask
