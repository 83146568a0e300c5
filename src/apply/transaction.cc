#include "apply/transaction.h"

#include <cerrno>
#include <limits>

#include "apply/config_files.h"
#include "apply/routing.h"
#include "firewall/nft.h"
#include "firewall/table.h"
#include "generator/generator.h"
#include "generator/ports.h"
#include "live/state.h"
#include "model/uci.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/pending_apply.h"
#include "subscription/cache.h"

namespace tovrask {

namespace {

// The settings file as it is now, symlinks followed; never waits on a FIFO.
Result<std::string> readSettings(System& sys) {
  int fd = sys.openRead(paths::kUciConfig, true);
  if (fd < 0) return err("open " + std::string(paths::kUciConfig) + ": not a readable file");
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = readSome(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int e = errno;
  closeFd(fd);
  if (n < 0) return err("read " + std::string(paths::kUciConfig) + ": " + errnoText(e));
  return out;
}

// Keeps the settings run.json was just made from beside it, owner-only
// (share links carry passwords), and writes them only when they changed:
// hotplug reconciles often and flash wears. Unreadable settings leave no
// copy, so that none is ever paired with a document it did not make.
void recordRunSettings(System& sys) {
  auto cur = readSettings(sys);
  if (!cur) {
    (void)sys.removeFile(paths::kRunUci);
    return;
  }
  if (auto kept = sys.readStateFile(paths::kRunUci); kept && *kept == *cur) return;
  if (!sys.writeFileAtomic(paths::kRunUci, *cur, 0600)) (void)sys.removeFile(paths::kRunUci);
}

// Keeps run.json, and the settings it was made from, as the state a
// rollback returns to. The two go together or the settings copy goes:
// a rollback must never put back settings of another state.
void keepLastGood(System& sys) {
  auto run = sys.readStateFile(paths::kRunJson);
  if (!run) return;
  (void)sys.mkdirAll(paths::kEtcDir);
  if (!sys.writeFileAtomic(paths::kLastGoodJson, *run)) return;
  auto settings = sys.readStateFile(paths::kRunUci);
  if (!settings || !sys.writeFileAtomic(paths::kLastGoodUci, *settings, 0600)) {
    (void)sys.removeFile(paths::kLastGoodUci);
  }
}

// Puts back the settings of the state a rollback returned to, so that the
// next reconcile (boot, hotplug, the schedule) does not apply the rolled
// back ones again without a window. Staged changes of the package are
// dropped as well: they were part of what was rolled back.
void restoreSettings(System& sys, GenWarnings* warnings) {
  auto say = [&](std::string line) {
    if (warnings) warnings->push_back(std::move(line));
  };
  const std::string where = paths::kUciConfig;
  auto saved = sys.readStateFile(paths::kLastGoodUci);
  if (!saved) {
    (void)sys.removeFile(paths::kRunUci);
    // Recorded by no earlier apply (an older version made that state).
    if (sys.fileExists(where)) {
      say("the settings of the state rolled back to were not recorded; " + where +
          " keeps the rolled-back settings, and the next reconcile applies them again");
    }
    return;
  }
  // run.json is now the one made from these settings, whatever happens to
  // the settings file below.
  auto ran = sys.readStateFile(paths::kRunUci);
  if (!sys.writeFileAtomic(paths::kRunUci, *saved, 0600)) (void)sys.removeFile(paths::kRunUci);
  if (sys.readLink(where)) {
    say(where + " is a symbolic link and was left as it is; the next reconcile applies its settings again");
    return;
  }
  auto cur = readSettings(sys);
  // Settings committed after the rolled-back document was made are newer
  // work of the owner's, not what is being undone: they stay.
  if (cur && ran && *cur != *ran && *cur != *saved) {
    say(where +
        " changed after the settings now rolled back were applied, and was left as it is; the next "
        "reconcile applies it");
    return;
  }
  // The file keeps its permissions, as a commit of uci keeps them; the
  // same settings are not written again.
  if (!cur || *cur != *saved) {
    if (auto st = sys.writeFileAtomic(where, *saved, sys.fileMode(where).value_or(0600)); !st) {
      say("the settings were not restored: " + st.error().message);
      return;
    }
  }
  if (auto r = sys.runCombined({"uci", "revert", "xray"}); !r.ok()) {
    say(r.error("uci revert xray").message + " (staged changes of xray were kept)");
  }
}

// Saves a script that restores the table as it is now. Returns whether the
// table was recorded.
bool saveLastGoodNft(System& sys) {
  if (auto cur = sys.readStateFile(paths::kNftScript)) {
    (void)sys.mkdirAll(paths::kNftDir);
    (void)sys.writeFileAtomic(paths::kLastGoodNft, *cur);
    return true;
  }
  // The table was loaded by other means: rebuild a script from the live
  // listing, with the header that makes loading it replace the table whole.
  auto listed = sys.runOutput({"nft", "list", "table", kNftFamily, kNftTable});
  if (!listed.ok()) return false;
  (void)sys.mkdirAll(paths::kNftDir);
  (void)sys.writeFileAtomic(paths::kLastGoodNft, nftReplaceHeader() + listed.output);
  return true;
}

// The switch shared by Apply and Reconcile: build, validate, then replace the
// xray configuration, the ruleset and the routing in this order. `saveLastGood`
// keeps the running configuration for rollback; the nodes the document
// leaves out go to `warnings`.
Status switchTo(System& sys, const Model& m, bool saveLastGood, GenWarnings* warnings) {
  auto built = BuildConfig(m);
  if (!built) return std::unexpected(built.error());
  if (warnings) warnings->insert(warnings->end(), built->warnings.begin(), built->warnings.end());
  const Json& cfg = built->doc;
  if (auto st = TestConfig(sys, cfg); !st) return st;
  if (saveLastGood) keepLastGood(sys);
  // Routers run from flash and hotplug re-applies often: a document that is
  // already in place byte for byte is not written again.
  if (!sameJSONAsFile(sys, paths::kRunJson, cfg)) {
    if (auto st = writeJSON(sys, paths::kRunJson, cfg); !st) return st;
  }
  recordRunSettings(sys);
  if (auto st = reloadXray(sys); !st) return st;
  if (auto st = applyNft(sys, m); !st) return st;
  return applyRouting(sys, m);
}

bool safeShellChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
}

}  // namespace

Status applyRouting(System& sys, const Model& m) {
  return apAddRouting(sys, m.Globals.FwmarkBase, m.Globals.TableBase);
}

Status apCheckRoutingIds(uint32_t mark, uint32_t table) {
  // Mark 0 would send every unmarked packet to our table, and tables 0, 253,
  // 254 and 255 are the kernel's own (unspec, default, main, local): flushing
  // them would take the router off the network.
  if (mark == 0) return err("fwmark_base 0 cannot be used: it would route all traffic to the proxy");
  if (table == 0 || (table >= 253 && table <= 255)) {
    return err("table_base " + std::to_string(table) +
               " cannot be used: it is one of the kernel's own routing tables");
  }
  return {};
}

Status Apply(System& sys, int64_t confirmTimeout, GenWarnings* warnings) {
  auto m = ReadModelWithNodes(sys);
  if (!m) return std::unexpected(m.error());
  if (auto st = apCheckRoutingIds(m->Globals.FwmarkBase, m->Globals.TableBase); !st) return st;
  // Refused before the snapshot: a failed apply writes nothing, and during
  // a confirm window the snapshot is what the rollback restores. A switched
  // off configuration is not generated; its ports are still checked.
  if (auto st = m->Globals.Enabled ? CheckModel(*m) : genCheckPorts(*m); !st) return st;
  apSnapshot(sys, *m);
  if (!m->Globals.Enabled) return apTeardown(sys, *m);
  if (auto st = switchTo(sys, *m, true, warnings); !st) return st;
  if (confirmTimeout > 0) {
    int64_t deadline = apDeadline(confirmTimeout, sys.nowUnix());
    (void)sys.mkdirAll(paths::kVarRunDir);
    (void)sys.writeFileAtomic(paths::kPendingApply, pendingApplyText(confirmTimeout, deadline));
    apArmAutoRollback(sys, confirmTimeout, deadline);
  }
  return {};
}

Status Confirm(System& sys) {
  if (!sys.fileExists(paths::kPendingApply)) return err("no pending apply");
  // A running timer is left alone: it finds no file when it wakes.
  return sys.removeFile(paths::kPendingApply);
}

Status Rollback(System& sys, std::optional<int64_t> armedDeadline, GenWarnings* warnings) {
  if (armedDeadline) {
    // A timer acts on the window it armed, and on no other: the deadline on
    // file names the window. Its own sleep measured the time, so the clock
    // is not asked again (a clock set back must not keep the rollback off).
    auto pending = sys.readStateFile(paths::kPendingApply);
    if (!pending || pendingApplyDeadline(*pending) != armedDeadline) return {};
  }
  apRouteSnapshot snap = apReadRouteSnap(sys);
  Model m;
  if (auto read = ReadUCI(sys)) {
    m = std::move(*read);
  } else {
    m.Globals = defaultGlobals();  // rollback must work with a broken configuration
  }
  uint32_t mark = snap.Mark != 0 ? snap.Mark : m.Globals.FwmarkBase;
  uint32_t table = snap.Table != 0 ? snap.Table : m.Globals.TableBase;
  if (auto st = apCheckRoutingIds(mark, table); !st) return wrap("rollback: ", st.error());

  Result<std::string> script = err("no table recorded");
  if (snap.NftPresent) script = sys.readStateFile(paths::kLastGoodNft);
  if (script) {
    auto r = sys.runCombined({"nft", "-f", paths::kLastGoodNft});
    if (!r.ok()) return std::unexpected(r.error("rollback nft -f"));
    // Recorded only once the kernel took it: the next snapshot copies this
    // file as the live table.
    (void)sys.mkdirAll(paths::kNftDir);
    (void)sys.writeFileAtomic(paths::kNftScript, *script);
  } else {
    apDeleteTable(sys);
  }

  if (snap.RoutePresent) {
    (void)apAddRouting(sys, mark, table);
  } else {
    apRemoveRouting(sys, mark, table);
  }
  (void)sys.removeFile(paths::kPendingApply);

  auto lastGood = sys.readStateFile(paths::kLastGoodJson);
  if (!lastGood) return {};
  // Atomic like every other write of run.json: xray may read it at any time.
  if (auto st = sys.writeFileAtomic(paths::kRunJson, *lastGood); !st) return st;
  restoreSettings(sys, warnings);
  return reloadXray(sys);
}

Status Reconcile(System& sys, GenWarnings* warnings) {
  auto m = ReadModelWithNodes(sys);
  if (!m) return std::unexpected(m.error());
  if (auto st = apCheckRoutingIds(m->Globals.FwmarkBase, m->Globals.TableBase); !st) return st;
  if (!m->Globals.Enabled) return apTeardown(sys, *m);
  return switchTo(sys, *m, false, warnings);
}

Status apTeardown(System& sys, const Model& m) {
  apDeleteTable(sys);
  apRemoveRouting(sys, m.Globals.FwmarkBase, m.Globals.TableBase);
  (void)sys.removeFile(paths::kNftScript);
  return {};
}

void apSnapshot(System& sys, const Model& m) {
  (void)sys.mkdirAll(paths::kSnapshotDir);
  bool tableExists = nftTableExists(sys);
  bool routePresent = apRoutingPresent(sys, m.Globals.FwmarkBase, m.Globals.TableBase);
  apRouteSnapshot snap;
  snap.Mark = m.Globals.FwmarkBase;
  snap.Table = m.Globals.TableBase;
  if (tableExists) {
    snap.NftPresent = saveLastGoodNft(sys);
  } else {
    (void)sys.removeFile(paths::kLastGoodNft);
  }
  snap.RoutePresent = routePresent;
  (void)sys.writeFileAtomic(paths::kRouteSnap, apRouteSnapJSON(snap));
}

apRouteSnapshot apReadRouteSnap(System& sys) {
  auto text = sys.readStateFile(paths::kRouteSnap);
  if (!text) return {};
  return apParseRouteSnap(*text);
}

void apArmAutoRollback(System& sys, int64_t seconds, int64_t deadline) {
  auto exe = sys.selfExe();
  std::string self = exe ? *exe : "tovrask";
  std::string script = apTimerScript(seconds, deadline, self);
  // startDetached gives the shell a new session and /dev/null streams, so it
  // holds none of our descriptors (a caller reading our output gets EOF when
  // we exit) and outlives us.
  Argv argv = {"sh", "-c", script};
  if (!sys.lookPath("setsid").empty()) argv.insert(argv.begin(), "setsid");
  (void)sys.startDetached(argv);
}

std::string apRouteSnapJSON(const apRouteSnapshot& s) {
  OrderedJson j;
  j["mark"] = s.Mark;
  j["table"] = s.Table;
  j["nft_present"] = s.NftPresent;
  j["route_present"] = s.RoutePresent;
  return jsonDump(j, JsonStyle::Compact);
}

apRouteSnapshot apParseRouteSnap(std::string_view text) {
  apRouteSnapshot s;
  auto j = jsonParse(text);
  if (!j || !j->is_object()) return s;
  auto u32 = [&](const char* key, uint32_t& out) {
    auto it = j->find(key);
    if (it == j->end() || !it->is_number_unsigned()) return;
    uint64_t v = it->get<uint64_t>();
    if (v <= std::numeric_limits<uint32_t>::max()) out = static_cast<uint32_t>(v);
  };
  auto boolean = [&](const char* key, bool& out) {
    auto it = j->find(key);
    if (it != j->end() && it->is_boolean()) out = it->get<bool>();
  };
  u32("mark", s.Mark);
  u32("table", s.Table);
  boolean("nft_present", s.NftPresent);
  boolean("route_present", s.RoutePresent);
  return s;
}

int64_t apDeadline(int64_t seconds, int64_t now) {
  // A window near the 64-bit limit saturates instead of wrapping around.
  int64_t deadline;
  if (__builtin_add_overflow(now, seconds, &deadline)) {
    deadline = seconds > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return deadline;
}

std::string apShellQuote(const std::string& path) {
  bool plain = !path.empty();
  for (char c : path) plain = plain && safeShellChar(c);
  if (plain) return "\"" + path + "\"";
  // Inside single quotes sh expands nothing; a single quote itself is closed,
  // escaped and reopened.
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string apTimerScript(int64_t seconds, int64_t deadline, const std::string& self) {
  return "sleep " + std::to_string(seconds) + "; [ -f " + apShellQuote(paths::kPendingApply) + " ] && " +
         apShellQuote(self) + " rollback --deadline " + std::to_string(deadline) + " >/dev/null 2>&1";
}

}  // namespace tovrask
