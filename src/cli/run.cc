/*
 * Turns the argument list into one handler call and an exit status. Help and version words are
 * answered first, then the command table is searched, and the chosen handler's result is returned
 * unchanged. A missing or unknown command prints the usage text and gives 2, while a request for
 * help prints the same text and gives 0.
 */
#include "cli/run.h"

#include <string_view>

#include "cli/commands.h"
#include "cli/output.h"

namespace tovrask {

namespace {

// 1536 bytes; the descriptions start in column 37.
constexpr std::string_view kUsage =
    "tovrask 0.1.0 \u2014 xray control-plane\n"
    "\n"
    "Commands:\n"
    "  gen [--links FILE] [--out FILE]   render xray JSON (from UCI, or from share-links)\n"
    "  test                              gen + xray -test\n"
    "  selftest                          smoke-test parsers + generator on fixtures\n"
    "  apply [--confirm N]               gen -> test -> atomic apply (xray+nft+routing)\n"
    "  confirm                           confirm a pending apply (cancel auto-rollback)\n"
    "  rollback [--deadline T]           restore last-good config (with T: only while\n"
    "                                    the pending apply due at T is on file)\n"
    "  reconcile                         idempotent re-apply (hotplug/boot/watchdog)\n"
    "  sub update [NAME] [--unchanged-status]\n"
    "                                    fetch+parse+reconcile subscription cache\n"
    "                                    (--unchanged-status: exit 3 if no node list changed;\n"
    "                                    a failed update exits 1, or 4 if a node list changed)\n"
    "  sub show [NAME]                   subscriptions as JSON: format, nodes, skipped, usage\n"
    "  node test [NAME]                  probe node(s): alive/latency\n"
    "  status | nodes | stats            JSON state\n"
    "  explain SRC DST [--proto P] [--mac M] [--iface DEV]\n"
    "                                    show which rule/target/egress applies\n"
    "  hooks                             what the router's scripts act on (KEY VALUE lines)\n"
    "  check [--json]                    find what is wrong: configuration, caches, live state\n"
    "                                    (exit 1 if an error is found)\n";

}  // namespace

void usage() { writeStderr(kUsage); }

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    usage();
    return 2;
  }
  const std::string& cmd = args[0];
  // These words and the version words are compared before the table, so a row with one of these
  // names would never be reached.
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    usage();
    return 0;
  }
  if (cmd == "-v" || cmd == "version" || cmd == "--version") {
    // The usage text spells its version out as a literal of its own, so a new kVersion has to be
    // entered there too.
    writeStdout(std::string("tovrask ") + kVersion + "\n");
    return 0;
  }
  // Handlers do not see the command word: for "sub show x", cmdSub gets {"show", "x"}. The empty
  // check above keeps begin() + 1 valid.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const Command& c : commandTable()) {
    if (cmd == c.name) return c.handler(rest);
  }
  writeStderr("unknown command: " + cmd + "\n");
  usage();
  return 2;
}

}  // namespace tovrask
