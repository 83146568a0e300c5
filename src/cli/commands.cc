#include "cli/commands.h"

#include "cli/output.h"

namespace tovrask {

int cmdGen(const Args& args);
int cmdTest(const Args& args);
int cmdSelftest(const Args& args);
int cmdApply(const Args& args);
int cmdConfirm(const Args& args);
int cmdRollback(const Args& args);
int cmdReconcile(const Args& args);
int cmdSub(const Args& args);

namespace {

// Commands whose work is not part of this build yet: they say so instead of
// pretending to succeed.
int notBuilt(const char* name) {
  return fail(Error{std::string(name) + ": not available in this build"});
}

int cmdNodeStub(const Args&) { return notBuilt("node"); }
int cmdStatusStub(const Args&) { return notBuilt("status"); }
int cmdNodesStub(const Args&) { return notBuilt("nodes"); }
int cmdStatsStub(const Args&) { return notBuilt("stats"); }
int cmdExplainStub(const Args&) { return notBuilt("explain"); }

constexpr Command kCommands[] = {
    {"gen", cmdGen},
    {"test", cmdTest},
    {"selftest", cmdSelftest},
    {"apply", cmdApply},
    {"confirm", cmdConfirm},
    {"rollback", cmdRollback},
    {"reconcile", cmdReconcile},
    {"sub", cmdSub},
    {"node", cmdNodeStub},
    {"status", cmdStatusStub},
    {"nodes", cmdNodesStub},
    {"stats", cmdStatsStub},
    {"explain", cmdExplainStub},
};

}  // namespace

std::span<const Command> commandTable() { return kCommands; }

bool optionValue(const Args& args, const std::string& name, std::string& value) {
  bool found = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) {
      value = args[i + 1];
      found = true;
      ++i;
    }
  }
  return found;
}

}  // namespace tovrask
