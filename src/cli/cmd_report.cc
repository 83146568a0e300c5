// Handlers of the report commands: status, nodes, node test, stats, explain,
// hooks.
#include "cli/commands.h"
#include "cli/output.h"
#include "report/report.h"

namespace tovrask {

int cmdStatus(const Args&) {
  RealSystem sys;
  return emit(StatusJSON(sys));
}

int cmdNodes(const Args&) {
  RealSystem sys;
  return emit(NodesJSON(sys));
}

int cmdStats(const Args&) {
  RealSystem sys;
  return emit(StatsJSON(sys));
}

// hooks: the text ends with its own line feed.
int cmdHooks(const Args&) {
  RealSystem sys;
  auto text = HooksText(sys);
  if (!text) return fail(text.error());
  writeStdout(*text);
  return 0;
}

// node test [NAME]; further arguments are ignored.
int cmdNode(const Args& args) {
  if (args.empty() || args[0] != "test") {
    writeStderr("usage: tovrask node test [NAME]\n");
    return 2;
  }
  RealSystem sys;
  return emit(NodeTest(sys, args.size() > 1 ? args[1] : ""));
}

// explain SRC DST [--proto P] [--mac M] [--iface DEV]: an option that is the
// last argument is a positional word.
int cmdExplain(const Args& args) {
  std::vector<std::string> pos;
  std::string proto;
  stDevice device;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string* value = nullptr;
    if (args[i] == "--proto") value = &proto;
    if (args[i] == "--mac") value = &device.mac;
    if (args[i] == "--iface") value = &device.iface;
    if (value && i + 1 < args.size()) {
      *value = args[++i];
    } else {
      pos.push_back(args[i]);
    }
  }
  if (pos.size() < 2) {
    writeStderr("usage: tovrask explain SRC DST [--proto tcp|udp] [--mac MAC] [--iface DEV]\n");
    return 2;
  }
  RealSystem sys;
  return emit(ExplainJSON(sys, pos[0], pos[1], proto, device));
}

}  // namespace tovrask
