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

// "sub update [NAME] [--unchanged-status]": scripts that reconcile after an
// update ask for status 3 when no node list changed, instead of comparing
// the cache files themselves.
constexpr int kUnchangedStatus = 3;

int subUpdate(const std::optional<std::string>& wanted, bool unchangedStatus) {
  RealSystem sys;
  auto changed = UpdateSubscriptions(sys, wanted, warn);
  if (!changed) return fail(changed.error());
  return unchangedStatus && !*changed ? kUnchangedStatus : 0;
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
