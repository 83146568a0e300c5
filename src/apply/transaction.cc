#include "apply/transaction.h"

#include <limits>

#include "apply/config_files.h"
#include "apply/routing.h"
#include "firewall/counters.h"
#include "firewall/nft.h"
#include "firewall/table.h"
#include "generator/generator.h"
#include "model/uci.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/pending_apply.h"
#include "platform/process.h"
#include "subscription/cache.h"

namespace tovrask {

namespace {

// Copies `from` to `to` when `from` can be read; failures are ignored because
// the backups must never make an apply fail. The copy goes through a
// temporary file: a full disk leaves the previous backup whole, never a torn one.
void copyIfReadable(const std::string& from, const std::string& to) {
  auto data = readStateFile(from);
  if (!data) return;
  (void)mkdirAll(dirName(to));
  (void)writeFileAtomic(to, *data);
}

// Saves a script that restores the table as it is now. Returns whether the
// table was recorded.
bool saveLastGoodNft() {
  if (auto cur = readStateFile(paths::kNftScript)) {
    (void)mkdirAll(paths::kNftDir);
    (void)writeFileAtomic(paths::kLastGoodNft, *cur);
    return true;
  }
  // The table was loaded by other means: rebuild a script from the live
  // listing, with the header that makes loading it replace the table whole.
  auto listed = runOutput({"nft", "list", "table", kNftFamily, kNftTable});
  if (!listed.ok()) return false;
  (void)mkdirAll(paths::kNftDir);
  (void)writeFileAtomic(paths::kLastGoodNft, nftReplaceHeader() + listed.output);
  return true;
}

Result<Model> readModel() {
  auto m = ReadUCI();
  if (!m) return m;
  loadCacheNodesInto(*m);
  return m;
}

// The switch shared by Apply and Reconcile: build, validate, then replace the
// xray configuration, the ruleset and the routing in this order. `saveLastGood`
// keeps the running configuration for rollback.
Status switchTo(const Model& m, bool saveLastGood) {
  auto cfg = BuildConfig(m);
  if (!cfg) return std::unexpected(cfg.error());
  if (auto st = TestConfig(*cfg); !st) return st;
  if (saveLastGood) copyIfReadable(paths::kRunJson, paths::kLastGoodJson);
  // Routers run from flash and hotplug re-applies often: a document that is
  // already in place byte for byte is not written again.
  if (!jsonSameAsFile(*cfg, JsonStyle::Indented, paths::kRunJson)) {
    if (auto st = writeJSON(paths::kRunJson, *cfg); !st) return st;
  }
  if (auto st = reloadXray(); !st) return st;
  if (auto st = applyNft(m); !st) return st;
  return applyRouting(m);
}

bool safeShellChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
}

}  // namespace

Status applyRouting(const Model& m) {
  return apAddRouting(m.Globals.FwmarkBase, m.Globals.TableBase);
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

Status Apply(int64_t confirmTimeout) {
  auto m = readModel();
  if (!m) return std::unexpected(m.error());
  if (auto st = apCheckRoutingIds(m->Globals.FwmarkBase, m->Globals.TableBase); !st) return st;
  apSnapshot(*m);
  if (!m->Globals.Enabled) return apTeardown(*m);
  if (auto st = switchTo(*m, true); !st) return st;
  if (confirmTimeout > 0) {
    int64_t deadline = apDeadline(confirmTimeout, nowUnix());
    (void)mkdirAll(paths::kVarRunDir);
    (void)writeFileAtomic(paths::kPendingApply, pendingApplyText(confirmTimeout, deadline));
    apArmAutoRollback(confirmTimeout, deadline);
  }
  return {};
}

Status Confirm() {
  if (!fileExists(paths::kPendingApply)) return err("no pending apply");
  // A running timer is left alone: it finds no file when it wakes.
  return removeFile(paths::kPendingApply);
}

Status Rollback(std::optional<int64_t> armedDeadline) {
  if (armedDeadline) {
    // A timer acts on the window it armed, and on no other: the deadline on
    // file names the window. Its own sleep measured the time, so the clock
    // is not asked again (a clock set back must not keep the rollback off).
    auto pending = readStateFile(paths::kPendingApply);
    if (!pending || pendingApplyDeadline(*pending) != armedDeadline) return {};
  }
  apRouteSnapshot snap = apReadRouteSnap();
  Model m;
  if (auto read = ReadUCI()) {
    m = std::move(*read);
  } else {
    m.Globals = defaultGlobals();  // rollback must work with a broken configuration
  }
  uint32_t mark = snap.Mark != 0 ? snap.Mark : m.Globals.FwmarkBase;
  uint32_t table = snap.Table != 0 ? snap.Table : m.Globals.TableBase;
  if (auto st = apCheckRoutingIds(mark, table); !st) return wrap("rollback: ", st.error());

  Result<std::string> script = err("no table recorded");
  if (snap.NftPresent) script = readStateFile(paths::kLastGoodNft);
  if (script) {
    auto r = runCombined({"nft", "-f", paths::kLastGoodNft});
    if (!r.ok()) return err("rollback nft -f: " + r.failure + "\n" + r.output);
    // Recorded only once the kernel took it: the next snapshot copies this
    // file as the live table.
    (void)mkdirAll(paths::kNftDir);
    (void)writeFileAtomic(paths::kNftScript, *script);
  } else {
    apDeleteTable();
  }

  if (snap.RoutePresent) {
    (void)apAddRouting(mark, table);
  } else {
    apRemoveRouting(mark, table);
  }
  (void)removeFile(paths::kPendingApply);

  auto lastGood = readStateFile(paths::kLastGoodJson);
  if (!lastGood) return {};
  // Atomic like every other write of run.json: xray may read it at any time.
  if (auto st = writeFileAtomic(paths::kRunJson, *lastGood); !st) return st;
  return reloadXray();
}

Status Reconcile() {
  auto m = readModel();
  if (!m) return std::unexpected(m.error());
  if (auto st = apCheckRoutingIds(m->Globals.FwmarkBase, m->Globals.TableBase); !st) return st;
  if (!m->Globals.Enabled) return apTeardown(*m);
  return switchTo(*m, false);
}

Status apTeardown(const Model& m) {
  apDeleteTable();
  apRemoveRouting(m.Globals.FwmarkBase, m.Globals.TableBase);
  (void)removeFile(paths::kNftScript);
  return {};
}

void apSnapshot(const Model& m) {
  (void)mkdirAll(paths::kSnapshotDir);
  bool tableExists = nftTableExists();
  bool routePresent = apRoutingPresent(m.Globals.FwmarkBase, m.Globals.TableBase);
  apRouteSnapshot snap;
  snap.Mark = m.Globals.FwmarkBase;
  snap.Table = m.Globals.TableBase;
  if (tableExists) {
    snap.NftPresent = saveLastGoodNft();
  } else {
    (void)removeFile(paths::kLastGoodNft);
  }
  snap.RoutePresent = routePresent;
  (void)writeFileAtomic(paths::kRouteSnap, apRouteSnapJSON(snap));
}

apRouteSnapshot apReadRouteSnap() {
  auto text = readStateFile(paths::kRouteSnap);
  if (!text) return {};
  return apParseRouteSnap(*text);
}

void apArmAutoRollback(int64_t seconds, int64_t deadline) {
  auto exe = selfExe();
  std::string self = exe ? *exe : "tovrask";
  std::string script = apTimerScript(seconds, deadline, self);
  // startDetached gives the shell a new session and /dev/null streams, so it
  // holds none of our descriptors (a caller reading our output gets EOF when
  // we exit) and outlives us.
  Argv argv = {"sh", "-c", script};
  if (!lookPath("setsid").empty()) argv.insert(argv.begin(), "setsid");
  (void)startDetached(argv);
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
