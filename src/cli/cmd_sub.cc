// Handler of "sub update [NAME] [--unchanged-status]": the walk is
// UpdateSubscriptions; this prints its notes and picks the exit status.
// "sub show [NAME]" prints SubShowJSON.
#include <new>
#include <optional>

#include "cli/commands.h"
#include "cli/output.h"
#include "platform/system.h"
#include "platform/text.h"
#include "subscription/show.h"
#include "subscription/update.h"

namespace tovrask {

namespace {

void warn(const std::string& name, const std::string& message) {
  writeStderr("sub " + quote(name) + ": " + message + "\n");
}

// The statuses of "sub update [NAME] [--unchanged-status]". Scripts that
// reconcile after an update ask with --unchanged-status whether any node
// list changed, instead of comparing the cache files themselves; a failure
// is never reported as "unchanged", and a change saved before a failure is
// never lost:
//                        no failure   some fetch or save failed
//   some list changed        0                   4
//   no list changed          3                   1
// Without the option: 0, or 1 after any failure.
constexpr int kFailedStatus = 1;
constexpr int kUnchangedStatus = 3;
constexpr int kChangedButFailedStatus = 4;

int subUpdate(const std::optional<std::string>& wanted, bool unchangedStatus) {
  RealSystem sys;
  auto outcome = UpdateSubscriptions(sys, wanted, warn);
  if (!outcome) return fail(outcome.error());
  if (outcome->failed > 0) {
    // Each failure had its own line; this one ends the command.
    (void)fail(Error{std::to_string(outcome->failed) + " of " + std::to_string(outcome->attempted) +
                     " subscriptions failed"});
    return unchangedStatus && outcome->changed ? kChangedButFailedStatus : kFailedStatus;
  }
  return unchangedStatus && !outcome->changed ? kUnchangedStatus : 0;
}

int subShow(const Args& args) {
  RealSystem sys;
  std::optional<std::string> wanted;
  if (args.size() > 1) wanted = args[1];  // further words are ignored
  return emit(SubShowJSON(sys, wanted));
}

}  // namespace

int cmdSub(const Args& args) {
  if (args.empty() || (args[0] != "update" && args[0] != "show")) {
    writeStderr("usage: tovrask sub update|show [NAME]\n");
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
    if (args[0] == "show") return subShow(args);
    return subUpdate(wanted, unchangedStatus);
  } catch (const std::bad_alloc&) {
    return fail(Error{"out of memory"});
  } catch (const std::exception& e) {
    return fail(Error{e.what()});
  }
}

}  // namespace tovrask
