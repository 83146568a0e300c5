// Findings of the live system. Each program runs with its time limit; a
// program or file that is missing, or does not answer in time, is a
// finding ("not-checked"), never a failure of the command.
#include <map>
#include <set>

#include "check/check.h"
#include "check/geodata.h"
#include "firewall/table.h"
#include "generator/ports.h"
#include "generator/rules.h"
#include "live/core.h"
#include "live/state.h"
#include "model/values.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace tovrask {

namespace {

// Stands in for the data directory when no section of the core's service sets datadir.
constexpr const char* kDefaultDataDir = "/usr/share/xray";

// A run that did not get to answer: no time left, or killed at its limit.
bool unanswered(const RunResult& r) { return r.failure == kSkippedRun || r.failure.starts_with("timed out"); }

// Gives each open question the same code and level; `what` says what stays unknown and, after a
// colon, why.
void notChecked(Findings& out, const std::string& where, const std::string& what) {
  out.add(Level::Warning, "not-checked", where, what);
}

// Goes from the program to its version to the applied file. Without the program or the file it
// stops, since the later questions need them; a failed version query does not stop it.
void core(System& sys, Findings& out) {
  if (sys.lookPath("xray").empty()) {
    out.add(Level::Error, "core-missing", "core", "xray is not installed (not found on PATH)");
    return;
  }
  RunResult v = sys.runOutput({"xray", "version"});
  if (v.ok()) {
    std::string first = split(v.output, "\n").front();
    out.add(Level::Info, "core-version", "core", std::string(trimSpace(first)));
  } else {
    notChecked(out, "core", "the core's version: xray version: " + v.failure);
  }
  // Tested before `xray -test`, so that a router where nothing was applied yet gets this warning
  // and not a refusal by the core.
  if (!sys.fileExists(paths::kRunJson)) {
    out.add(Level::Warning, "no-run-json", "core",
            std::string("nothing applied yet: ") + paths::kRunJson + " does not exist");
    return;
  }
  // Has a time limit of its own, kSlowProgramTimeout. The output is kept because it becomes the
  // text of the core-refuses finding.
  RunResult t = sys.runCombined({"xray", "-test", "-c", paths::kRunJson}, kSlowProgramTimeout);
  if (t.ok()) return;
  // A run cut short says nothing about the file, so it must be sorted out before the error below,
  // which is for a core that did answer.
  if (unanswered(t)) {
    notChecked(out, "core",
               std::string("whether the core accepts ") + paths::kRunJson + ": xray -test: " + t.failure);
    return;
  }
  out.add(Level::Error, "core-refuses", "core",
          std::string("the core refuses ") + paths::kRunJson + " (xray -test: " + t.failure +
              "): " + checkOneLine(t.output));
}

// The core's service settings; returns its data directory.
std::string coreService(const std::vector<uciSection>& sections, Findings& out) {
  // Set before the sections are read, so the early return below still hands geodata() a directory
  // to look in.
  std::string dataDir = kDefaultDataDir;
  bool any = false, off = false;
  std::vector<std::string> files;
  std::string confdir;
  for (const auto& s : sections) {
    if (s.Type != kCoreSectionType) continue;
    any = true;
    // A section without `enabled` is not taken as switched off; one section with a false value is
    // enough to set the flag.
    if (auto it = s.Options.find("enabled"); it != s.Options.end() && !parseBool(it->second)) off = true;
    // The name is looked up both as a list and as a single option. Files add up over all sections,
    // while for confdir and datadir the last section that sets one wins.
    for (const auto& f : s.list("conffiles")) files.push_back(f);
    if (std::string f = s.opt("conffiles"); !f.empty()) files.push_back(f);
    if (std::string d = s.opt("confdir"); !d.empty()) confdir = d;
    if (std::string d = s.opt("datadir"); !d.empty()) dataDir = d;
  }
  if (!any) {
    notChecked(out, "core service",
               "what the core's service runs: /etc/config/xray has no settings of it (config xray)");
    return dataDir;
  }
  if (off) out.add(Level::Warning, "core-service", "core service", "switched off: it does not start at boot");
  bool runJson = false;
  std::string list;
  for (const auto& f : files) {
    // Compared as text, so the path must be written exactly as paths::kRunJson. The same loop
    // builds the list for the message, such as "a.json, b.json".
    runJson = runJson || f == paths::kRunJson;
    list += (list.empty() ? "" : ", ") + f;
  }
  if (!runJson) {
    out.add(Level::Warning, "core-service", "core service",
            std::string("does not read ") + paths::kRunJson +
                " (conffiles: " + (list.empty() ? "none" : list) + ")");
  }
  if (!confdir.empty()) {
    // The directory is matched with and without a closing slash, as both forms name the same
    // place.
    std::string also = confdir == paths::kEtcDir || confdir == std::string(paths::kEtcDir) + "/"
                           ? ", last-good.json included"
                           : "";
    out.add(Level::Warning, "core-service", "core service",
            "also reads every .json file of " + confdir + " (confdir" + also + ")");
  }
  return dataDir;
}

// With interception disabled nothing is expected to be in place, so nothing can have drifted.
// Otherwise what is missing is gathered into one finding.
void drift(System& sys, const Globals& g, Findings& out) {
  if (!g.Enabled) return;
  for (const char* program : {"nft", "ip"}) {
    if (sys.lookPath(program).empty()) {
      notChecked(out, "interception",
                 std::string("whether it is in place: ") + program + " is not installed");
      return;
    }
  }
  // The questions of status (nftTableExists, apRoutingPresent), asked here
  // so that a program that did not answer in time is not taken for a
  // missing table or rule.
  RunResult table = sys.runWait({"nft", "list", "table", kNftFamily, kNftTable});
  RunResult rules = sys.runOutput({"ip", "-4", "rule", "show"});
  // One unanswered question ends the check: a finding built on the other answer alone would tell
  // half the state.
  for (const auto* r : {&table, &rules}) {
    if (unanswered(*r)) {
      notChecked(out, "interception", "whether it is in place: " + r->failure);
      return;
    }
  }
  std::vector<std::string> missing;
  if (!table.ok()) missing.push_back("table " + nftTableRef() + " is not loaded");
  // Runs with no answer have returned above, so a failure here is an answer too: a listing that
  // failed counts as a missing rule, just as one without the mark.
  if (!rules.ok() || rules.output.find("fwmark " + liveMarkHex(g.FwmarkBase)) == std::string::npos)
    missing.push_back("the policy rule for fwmark " + liveMarkHex(g.FwmarkBase) + " is missing");
  if (missing.empty()) return;
  std::string what;
  // With both missing the text reads "table ... is not loaded and the policy rule for fwmark ...
  // is missing".
  for (const auto& m : missing) what += (what.empty() ? "" : " and ") + m;
  out.add(Level::Warning, "drift", "interception",
          "not in place: " + what + "; tovrask reconcile restores it");
}

// What the core's absence does to the LAN: the ruleset's policy while no
// core listens (core_down).
std::string whileDown(const Globals& g, const std::string& what = "LAN traffic") {
  return what + (coreDownClosed(g) ? " is refused (core_down closed)"
                                   : " goes direct, unprotected (core_down open)");
}

// The core's service as procd says (as status reports it), and a listener
// on every port the ruleset diverts to. The table is loaded or drift said
// it is not.
void dataPath(System& sys, const Globals& g, const Model& m, const SocketTable& sockets, Findings& out) {
  // A disabled configuration expects neither a running core nor listeners, so there is nothing to
  // compare.
  if (!g.Enabled) return;
  if (sys.lookPath("ubus").empty()) {
    notChecked(out, "core", "whether it runs: ubus is not installed");
    return;
  }
  // Each state below adds at most one finding and "running" adds none. Respawning is a warning
  // because procd is still trying; failed and stopped are errors because nothing is bringing the
  // core back.
  const std::string state = liveCoreState(sys);
  if (state == "unknown") {
    notChecked(out, "core", "whether it runs: procd gave no answer (ubus call service list)");
  } else if (state == "respawning") {
    out.add(Level::Warning, "core-down", "core",
            "not running, procd is starting it again; meanwhile " + whileDown(g));
  } else if (state == "failed") {
    out.add(Level::Error, "core-down", "core",
            "not running: procd gave up on it after it crashed again and again; " + whileDown(g));
  } else if (state == "stopped") {
    out.add(Level::Error, "core-down", "core", "not running (its service has no instance); " + whileDown(g));
  }
  if (state != "running") return;  // its listeners are gone with it

  // Gives up when no socket at all was read and some table failed. No sockets and no failure is a
  // real answer: nothing listens.
  if (sockets.sockets.empty() && !sockets.unreadable.empty()) {
    notChecked(out, "interception", "its listeners: " + sockets.unreadable.front());
    return;
  }
  // The IPv4 and IPv6 tables are merged by the prefix of their name, so a listener in "tcp6"
  // satisfies a port as well as one in "tcp". The address it is bound to is not looked at.
  std::set<int> tcp, udp;
  for (const auto& s : sockets.sockets) {
    if (s.proto.starts_with("tcp") && s.state == kTcpListen) tcp.insert(s.port);
    if (s.proto.starts_with("udp") && s.state == kUdpUnconnected) udp.insert(s.port);
  }
  std::string missing;
  for (const PortUser& u : genPortsInUse(m)) {
    // Ports of other kinds are passed over, so their missing listeners give no finding here.
    if (u.kind != PortUserKind::Inbound && u.kind != PortUserKind::Device) continue;
    const int port = static_cast<int>(u.port);
    std::string protos;
    // For a port 12345 that needs both protocols, a lone TCP listener gives "12345/udp" and no
    // listener gives "12345/tcp+udp". With both present `protos` stays empty and the port is left
    // out.
    if (u.tcp && !tcp.contains(port)) protos = "tcp";
    if (u.udp && !udp.contains(port)) protos += protos.empty() ? "udp" : "+udp";
    if (!protos.empty())
      missing += (missing.empty() ? "" : ", ") + u.label() + " " + std::to_string(port) + "/" + protos;
  }
  if (!missing.empty()) {
    out.add(Level::Warning, "no-listener", "interception",
            "the core runs, but nothing listens on " + missing + ": " + whileDown(g, "their traffic"));
  }
}

// A code of a data file that a rule uses: "geosite:cn", "geoip:!private",
// "ext:custom.dat:ads".
struct GeoRef {
  // `where` is the rule named in the finding, `entry` the trimmed text as written, `file` the data
  // file's name and `code` the upper-cased code looked up in it.
  std::string where, entry, file, code;
};

// Splits an entry into file and code, and returns false for anything else, such as a plain domain.
// "geoip:!private" gives geoip.dat and PRIVATE; "ext:custom.dat:ads" gives custom.dat and ADS.
// `where` is left to the caller, and on false `ref` may be partly filled and must not be used.
bool geoRef(std::string_view entry, GeoRef& ref) {
  std::string_view e = trimSpace(entry), code;
  if (e.starts_with("geosite:")) {
    ref.file = "geosite.dat";
    code = e.substr(8);
  } else if (e.starts_with("geoip:")) {
    ref.file = "geoip.dat";
    code = e.substr(6);
    if (code.starts_with("!")) code.remove_prefix(1);  // the inverse of the set
  } else if (e.starts_with("ext:")) {
    std::string_view rest = e.substr(4);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    ref.file = std::string(rest.substr(0, colon));
    code = rest.substr(colon + 1);
  } else {
    return false;
  }
  // Without an '@' find() gives npos and the whole code stays; "google@cn" is cut to "google".
  code = code.substr(0, code.find('@'));  // attributes ("@cn") select within the code
  // Entries such as "geosite:", "geosite:@cn" or "ext::ads" name no code or no file, so there is
  // nothing to look up.
  if (code.empty() || ref.file.empty()) return false;
  ref.entry = std::string(e);
  ref.code.clear();
  // GeoCodes holds its codes upper-cased, so the lookup needs the same form. ASCII letters are
  // converted by hand, which keeps the result independent of the locale.
  for (char c : code) ref.code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return true;
}

// Gathers the references of enabled rules, of the rulesets they name, and of the DNS rules.
// Duplicates are kept; geodata() sorts them out when it reports.
std::vector<GeoRef> geoRefs(const CheckInput& in) {
  std::vector<GeoRef> refs;
  auto scan = [&](const std::string& where, const StringList& entries) {
    for (const auto& e : entries) {
      GeoRef r;
      if (geoRef(e, r)) {
        r.where = where;
        refs.push_back(std::move(r));
      }
    }
  };
  for (const auto& r : in.m.Rules) {
    if (!r.Enabled) continue;
    const std::string where = "rule " + quote(genRuleLabel(r));
    scan(where, r.DstDomain);
    scan(where, r.DstIP);
    scan(where, r.Src);
    for (const auto& name : r.DstRuleset) {
      // A ruleset's references are filed under the rule that uses it, so two rules sharing a
      // ruleset each get their own finding. A name not in the map is skipped here.
      if (auto it = in.rulesets.find(name); it != in.rulesets.end()) scan(where, it->second.geo);
    }
  }
  // DNS rules are labelled by position, counted from 0: the first is "dns_rule @dns_rule[0]".
  for (size_t i = 0; i < in.m.DNSRules.size(); ++i)
    scan("dns_rule @dns_rule[" + std::to_string(i) + "]", in.m.DNSRules[i].MatchDomain);
  return refs;
}

void geodata(System& sys, const CheckInput& in, const std::string& dataDir, Findings& out) {
  std::vector<GeoRef> refs = geoRefs(in);
  // The two standard files are looked at whether used or not; others when
  // a rule names them.
  std::map<std::string, std::vector<const GeoRef*>> byFile{{"geosite.dat", {}}, {"geoip.dat", {}}};
  // The map points into `refs`, which must not grow or be moved from after this line. Grouping by
  // file means each file is read once, however many rules use it.
  for (const auto& r : refs) byFile[r.file].push_back(&r);
  std::set<std::pair<std::string, std::string>> told;
  for (const auto& [file, uses] : byFile) {
    const std::string path = dataDir + "/" + file;
    // ext: names a file of the data directory; a path could name any file
    // (a FIFO would hold the check), and the core reads only from there.
    if (file.find('/') != std::string::npos) {
      for (const GeoRef* u : uses)
        notChecked(out, u->where, u->entry + ": a data file is named without a directory");
      continue;
    }
    GeoCodes codes = geoReadCodes(sys, path);
    if (!codes.problem.empty()) {
      // A standard file that is absent and unused does no harm. One that exists but cannot be read
      // to its end is still reported, as a warning when no rule uses it and as an error otherwise.
      if (codes.missing && uses.empty()) continue;
      std::string users;
      std::set<std::string> seen;
      for (const GeoRef* u : uses) {
        // A rule that uses several codes of the file is named once in the list of users.
        if (seen.insert(u->where).second) users += (users.empty() ? "" : ", ") + u->where;
      }
      out.add(uses.empty() ? Level::Warning : Level::Error, "geodata-file", path,
              codes.problem + (users.empty() ? "" : "; used by " + users));
      // The codes are not compared after a failed walk: one that seems absent may lie in the part
      // that was not read.
      continue;
    }
    for (const GeoRef* u : uses) {
      // The insert runs only for a code that is absent, so `told` holds just what was reported.
      // The same entry met twice under one rule, say directly and through a ruleset, gives one
      // finding.
      if (codes.codes.contains(u->code) || !told.insert({u->where, u->entry}).second) continue;
      out.add(
          Level::Error, "geodata-code", u->where,
          u->entry + ": " + path + " has no code " + quote(u->code) + "; the core refuses the configuration");
    }
  }
}

void port53(System& sys, const SocketTable& sockets, Findings& out) {
  if (sockets.sockets.empty() && !sockets.unreadable.empty()) {
    notChecked(out, "port 53", "who answers DNS: " + sockets.unreadable.front());
    return;
  }
  // Keyed by inode because that is what socketOwners() can trace to a process.
  std::map<uint64_t, std::set<std::string>> protos;  // inode -> tables
  for (const auto& s : sockets.sockets) {
    // This is the local port, so the router's own queries to a DNS server elsewhere do not match
    // by their remote port 53.
    if (s.port != 53) continue;
    bool tcp = s.proto.starts_with("tcp");
    if ((tcp && s.state == kTcpListen) || (!tcp && s.state == kUdpUnconnected))
      protos[s.inode].insert(s.proto);
  }
  if (protos.empty()) {
    out.add(Level::Warning, "port53-free", "port 53",
            "nothing listens: LAN clients get no DNS from the router");
    return;
  }
  // Passing just these inodes lets the walk through /proc end as soon as all of them are found.
  std::set<uint64_t> inodes;
  for (const auto& [inode, p] : protos) inodes.insert(inode);
  auto owners = socketOwners(sys, inodes);
  // One line per process, with every table it answers in.
  std::map<std::string, std::set<std::string>> byOwner;
  for (const auto& [inode, p] : protos) {
    auto it = owners.find(inode);
    // An owner may be missing, for example when the process ended after the tables were read; the
    // inode then stands in for the name so the listener is still reported.
    std::string who = it == owners.end()
                          ? "a process not found in /proc (socket inode " + std::to_string(inode) + ")"
                          : it->second.name + " (pid " + std::to_string(it->second.pid) + ")";
    // The pid in the key keeps two processes of one name apart, while several sockets of one
    // process merge into a line like "answered by dnsmasq (pid 812) (tcp, udp)".
    byOwner[who].insert(p.begin(), p.end());
  }
  for (const auto& [who, p] : byOwner) {
    std::string list;
    for (const auto& t : p) list += (list.empty() ? "" : ", ") + t;
    out.add(Level::Info, "port53", "port 53", "answered by " + who + " (" + list + ")");
  }
}

// "tproxy to :P", "tproxy ip to ...", "tproxy ip6 to ...": a rule of
// another table that diverts to a transparent proxy.
bool tproxyStatement(std::string_view line) {
  for (size_t at = line.find("tproxy "); at != std::string_view::npos; at = line.find("tproxy ", at + 1)) {
    // "tproxy " must start a word: at the start of the line or after a blank. A match inside a
    // longer word is skipped and the search goes on.
    if (at > 0 && line[at - 1] != ' ' && line[at - 1] != '\t') continue;
    // 7 is the length of "tproxy " with its blank, so `rest` begins at the word that follows.
    std::string_view rest = line.substr(at + 7);
    if (rest.starts_with("to ") || rest.starts_with("ip to ") || rest.starts_with("ip6 to ")) return true;
  }
  return false;
}

// Answers two separate questions, whether another table diverts traffic and whether the kernel
// takes a tproxy rule. A failed listing leaves the first open but does not stop the second.
void nftables(System& sys, Findings& out) {
  if (sys.lookPath("nft").empty()) {
    notChecked(out, "nftables",
               "other transparent proxies and the kernel's tproxy support: nft is not installed");
    return;
  }
  RunResult r = sys.runOutput({"nft", "list", "ruleset"});
  if (!r.ok()) {
    notChecked(out, "nftables", "other transparent proxies: nft list ruleset: " + r.failure);
  } else {
    std::string table;
    std::set<std::string> told;
    const std::string ours = "table " + nftTableRef();
    for (const auto& line : split(r.output, "\n")) {
      // nft prints a table's header unindented, and the lines up to the next header belong to it.
      // "table inet fw4 {" becomes "table inet fw4", the form that `ours` has.
      if (line.starts_with("table ")) {
        std::string_view t = trimSpace(line);
        if (t.ends_with("{")) t = trimSpace(t.substr(0, t.size() - 1));
        table = std::string(t);
        continue;
      }
      // The insert comes last, so a table is marked only once it has a diverting rule, and further
      // such rules in it add no second warning.
      if (table.empty() || table == ours || !tproxyStatement(line) || !told.insert(table).second) continue;
      out.add(Level::Warning, "other-tproxy", "nftables",
              table + " diverts traffic to a transparent proxy too: two interceptions take the same traffic");
    }
  }

  // The kernel accepts a tproxy rule: `nft -c` takes the rule to the
  // kernel, which loads its module or refuses, and keeps nothing.
  const std::string probe =
      "table inet tovrask_probe {\n"
      "\tchain probe {\n"
      "\t\ttype filter hook prerouting priority mangle; policy accept;\n"
      "\t\tmeta l4proto tcp tproxy ip to :1\n"
      "\t}\n"
      "}\n";
  auto path = sys.createTemp(tempDir(), "tovrask-check-*.nft", probe);
  if (!path) {
    notChecked(out, "kernel", "its tproxy support: " + path.error().message);
    return;
  }
  // The file is removed right after the run, before the result is judged, so none of the returns
  // below leaves it behind.
  RunResult c = sys.runCombined({"nft", "-c", "-f", *path});
  (void)sys.removeFile(*path);
  if (c.ok()) return;
  // A lack of permission says nothing about the kernel's support, so it is kept apart from a
  // refusal, as is a run that gave no answer.
  if (unanswered(c) || c.output.find("Operation not permitted") != std::string::npos) {
    notChecked(out, "kernel", "its tproxy support: nft -c: " + c.failure);
    return;
  }
  out.add(Level::Error, "kernel-no-tproxy", "kernel",
          "refuses a tproxy rule (is kmod-nft-tproxy installed?): " + checkOneLine(c.output));
}

constexpr const char* kClockForm = "%Y-%m-%d %H:%M UTC";

// The true time cannot be earlier than the build, so a smaller reading proves the clock wrong. A
// clock that is late but past the build, or one running ahead, is not noticed.
void clock(System& sys, int64_t buildEpoch, Findings& out) {
  int64_t now = sys.nowUnix();
  if (now >= buildEpoch) return;
  out.add(Level::Error, "clock", "clock",
          "reads " + checkUtc(now, kClockForm) + ", before this program was built (" +
              checkUtc(buildEpoch, kClockForm) +
              "): certificates cannot be checked and subscriptions cannot be fetched until the time is set");
}

}  // namespace

// Runs the checks in the order their findings are listed. coreService() must come before
// geodata(), which needs its directory. Only core() goes through `coreSys`, and dataPath() and
// port53() judge the same `sockets`, so they cannot disagree about who listens.
void checkLive(System& sys, System& coreSys, const CheckInput& in, const SocketTable& sockets,
               int64_t buildEpoch, Findings& out) {
  core(coreSys, out);
  std::string dataDir = coreService(in.sections, out);
  drift(sys, in.m.Globals, out);
  dataPath(sys, in.m.Globals, in.m, sockets, out);
  geodata(sys, in, dataDir, out);
  port53(sys, sockets, out);
  nftables(sys, out);
  clock(sys, buildEpoch, out);
}

}  // namespace tovrask
