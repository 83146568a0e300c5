#include "apply/transaction.h"

#include <limits>

#include "apply/config_files.h"
#include "apply/routing.h"
#include "firewall/counters.h"
#include "firewall/nft.h"
#include "generator/generator.h"
#include "model/uci.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "subscription/cache.h"

namespace tovrask {

namespace {

// Copies `from` to `to` when `from` can be read; failures are ignored because
// the backups must never make an apply fail.
void copyIfReadable(const std::string& from, const std::string& to) {
  auto data = readFile(from);
  if (!data) return;
  (void)mkdirAll(dirName(to));
  (void)writeFile(to, *data);
}

// Saves a script that restores the table as it is now. Returns whether the
// table was recorded.
bool saveLastGoodNft() {
  if (auto cur = readFile(paths::kNftScript)) {
    (void)mkdirAll(paths::kNftDir);
    (void)writeFile(paths::kLastGoodNft, *cur);
    return true;
  }
  // The table was loaded by other means: rebuild a script from the live
  // listing, with the header that makes loading it replace the table whole.
  auto listed = runOutput({"nft", "list", "table", "inet", "kelmor"});
  if (!listed.ok()) return false;
  (void)mkdirAll(paths::kNftDir);
  (void)writeFile(paths::kLastGoodNft,
                  "#!/usr/sbin/nft -f\ntable inet kelmor\ndelete table inet kelmor\n" + listed.output);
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
  if (auto st = writeJSON(paths::kRunJson, *cfg); !st) return st;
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

Status Apply(int64_t confirmTimeout) {
  auto m = readModel();
  if (!m) return std::unexpected(m.error());
  apSnapshot(*m);
  if (!m->Globals.Enabled) return apTeardown(*m);
  if (auto st = switchTo(*m, true); !st) return st;
  if (confirmTimeout > 0) {
    (void)mkdirAll(paths::kVarRunDir);
    (void)writeFile(paths::kPendingApply, apPendingText(confirmTimeout, nowUnix()));
    apArmAutoRollback(confirmTimeout);
  }
  return {};
}

Status Confirm() {
  if (!fileExists(paths::kPendingApply)) return err("no pending apply");
  // A running timer is left alone: it finds no file when it wakes.
  return removeFile(paths::kPendingApply);
}

Status Rollback() {
  apRouteSnapshot snap = apReadRouteSnap();
  Model m;
  if (auto read = ReadUCI()) {
    m = std::move(*read);
  } else {
    m.Globals = defaultGlobals();  // rollback must work with a broken configuration
  }
  uint32_t mark = snap.Mark != 0 ? snap.Mark : m.Globals.FwmarkBase;
  uint32_t table = snap.Table != 0 ? snap.Table : m.Globals.TableBase;

  Result<std::string> script = err("no table recorded");
  if (snap.NftPresent) script = readFile(paths::kLastGoodNft);
  if (script) {
    (void)mkdirAll(paths::kNftDir);
    (void)writeFile(paths::kNftScript, *script);
    auto r = runCombined({"nft", "-f", paths::kLastGoodNft});
    if (!r.ok()) return err("rollback nft -f: " + r.failure + "\n" + r.output);
  } else {
    apDeleteTable();
  }

  if (snap.RoutePresent) {
    (void)apAddRouting(mark, table);
  } else {
    apRemoveRouting(mark, table);
  }
  (void)removeFile(paths::kPendingApply);

  auto lastGood = readFile(paths::kLastGoodJson);
  if (!lastGood) return {};
  // Atomic like every other write of run.json: xray may read it at any time.
  if (auto st = writeFileAtomic(paths::kRunJson, *lastGood); !st) return st;
  return reloadXray();
}

Status Reconcile() {
  auto m = readModel();
  if (!m) return std::unexpected(m.error());
  if (!m->Globals.Enabled) return apTeardown(*m);
  return switchTo(*m, false);
}

bool apDrifted(const Model& m) {
  if (!m.Globals.Enabled) return false;
  if (!nftTableExists()) return true;
  return !apRoutingPresent(m.Globals.FwmarkBase, m.Globals.TableBase);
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
  (void)writeFile(paths::kRouteSnap, apRouteSnapJSON(snap));
}

apRouteSnapshot apReadRouteSnap() {
  auto text = readFile(paths::kRouteSnap);
  if (!text) return {};
  return apParseRouteSnap(*text);
}

void apArmAutoRollback(int64_t seconds) {
  auto exe = selfExe();
  std::string self = exe ? *exe : "tovrask";
  std::string script = apTimerScript(seconds, self);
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

std::string apPendingText(int64_t seconds, int64_t now) {
  return std::to_string(seconds) + "\n" + std::to_string(now + seconds) + "\n";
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

std::string apTimerScript(int64_t seconds, const std::string& self) {
  return "sleep " + std::to_string(seconds) + "; [ -f " + apShellQuote(paths::kPendingApply) + " ] && " +
         apShellQuote(self) + " rollback >/dev/null 2>&1";
}

}  // namespace tovrask
