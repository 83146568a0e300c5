/*
 * Binds each command word to its handler in a constant table that run() searches, and holds the
 * option lookup handlers share; the handlers are declared here by hand, so a new command needs a
 * declaration as well as a row.
 */
#include "cli/commands.h"

namespace tovrask {

int cmdGen(const Args& args);
int cmdTest(const Args& args);
int cmdSelftest(const Args& args);
int cmdApply(const Args& args);
int cmdConfirm(const Args& args);
int cmdRollback(const Args& args);
int cmdReconcile(const Args& args);
int cmdStatus(const Args& args);
int cmdNodes(const Args& args);
int cmdNode(const Args& args);
int cmdStats(const Args& args);
int cmdExplain(const Args& args);
int cmdSub(const Args& args);
int cmdCheck(const Args& args);
int cmdHooks(const Args& args);

namespace {

constexpr Command kCommands[] = {
    {"gen", cmdGen},         {"test", cmdTest},         {"selftest", cmdSelftest},   {"apply", cmdApply},
    {"confirm", cmdConfirm}, {"rollback", cmdRollback}, {"reconcile", cmdReconcile}, {"sub", cmdSub},
    {"node", cmdNode},       {"status", cmdStatus},     {"nodes", cmdNodes},         {"stats", cmdStats},
    {"explain", cmdExplain}, {"hooks", cmdHooks},       {"check", cmdCheck},
};

}  // namespace

std::span<const Command> commandTable() { return kCommands; }

bool optionValue(const Args& args, const std::string& name, std::string& value) {
  bool found = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) {
      // The value is skipped, so it is never read as an option itself: "--confirm --confirm 5"
      // yields "--confirm", not "5". Without a match `value` keeps what the caller put there.
      value = args[i + 1];
      found = true;
      ++i;
    }
  }
  return found;
}

}  // namespace tovrask
