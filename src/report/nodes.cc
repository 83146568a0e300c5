// The nodes report (every node with tag, traffic, selection, liveness and
// latency) and the node test (probes one by one, errors in words).
#include <chrono>
#include <future>
#include <string>
#include <string_view>

#include "platform/parallel.h"
#include "report/report.h"
#include "sharelink/sharelink.h"
#include "subscription/cache.h"
#include "subscription/identity.h"

namespace tovrask {

namespace {

// uci and the API queries share 6 s, and the 2 s of probes run beside the
// queries: the report ends within 10 s whatever the other programs do.
constexpr int kNodesBudgetSeconds = 6;
// Below this many nodes per CPU their links are parsed on one thread.
constexpr size_t kRowsPerThread = 1000;
// The longest the API queries wait for the probes' connects to be under way:
// well inside the probes' own 2 s, so the queries still end before them.
constexpr int kQueriesWaitMs = 1000;
// The node test reads only the configuration.
constexpr int kNodeTestBudgetSeconds = 3;

}  // namespace

stVerdictOut stVerdict(bool selected, int64_t up, int64_t down, std::optional<bool> probed) {
  if (selected) return {true, true, "observatory"};
  if (up + down > 0) return {true, false, "stats"};
  if (!probed) return {std::nullopt, false, "none"};
  return {*probed, false, "probe"};
}

bool stTCPProbed(const Json& ob) {
  auto p = ob.find("protocol");
  return p == ob.end() || *p != "hysteria";
}

ProbeTarget stProbeTarget(const std::string& addr, int64_t port) {
  ProbeTarget t;
  if (addr.empty() || port == 0) return t;
  t.port = port < 0 || port > 65535 ? -1 : static_cast<int>(port);
  // A Shadowsocks link to an IPv6 server keeps its brackets: bracket only
  // what is not bracketed yet, and connect to the bare address.
  bool bracketed = addr.size() >= 2 && addr.front() == '[' && addr.back() == ']';
  t.host = bracketed ? addr.substr(1, addr.size() - 2) : addr;
  std::string shown = !bracketed && addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
  t.label = shown + ":" + std::to_string(port);
  return t;
}

std::pair<std::vector<nodeOut>, std::vector<ProbeTarget>> stNodeRows(const Model& m) {
  auto tags = stNodeTags(m);
  std::vector<nodeOut> rows(m.Nodes.size());
  std::vector<ProbeTarget> targets(m.Nodes.size());
  // Parsing thousands of links is tens of milliseconds before the first probe
  // can start: each CPU parses a run of them.
  runRanges(m.Nodes.size(), kRowsPerThread, [&](size_t from, size_t to) {
    LinkRecord rec;  // one per CPU, reused: no tree per link
    for (size_t i = from; i < to; ++i) {
      const Node& n = m.Nodes[i];
      nodeOut& r = rows[i];
      r.Name = n.Name;
      r.Group = n.FromSub;
      r.Fingerprint = n.Fingerprint;
      r.Stale = n.Stale;
      if (parseShareLinkInto(n.URI, rec)) {
        r.Proto = linkProtocolName(rec.protocol);
        // A UDP-only server gets no target: no socket, no verdict of the probe's.
        r.UDPOnly = rec.protocol == LinkProtocol::Hysteria;
        if (!r.UDPOnly) targets[i] = stProbeTarget(std::string(rec.address), rec.port);
        if (r.Fingerprint.empty()) r.Fingerprint = fingerprintText(fingerprintKeyOf(rec));
      }
      if (auto t = tags.find(n.Name); t != tags.end()) r.Tag = t->second;
    }
  });
  return {std::move(rows), std::move(targets)};
}

void stFinishRow(nodeOut& row, const obsInfo& info, const ProbeResult& probe) {
  bool selected = !row.Tag.empty() && info.Selected.contains(row.Tag);
  if (auto s = info.Stats.find(row.Tag); !row.Tag.empty() && s != info.Stats.end()) {
    row.Uplink = s->second.Up;
    row.Downlink = s->second.Down;
  }
  stVerdictOut v = stVerdict(selected, row.Uplink, row.Downlink,
                             row.UDPOnly ? std::nullopt : std::optional<bool>(probe.ok));
  row.Alive = v.Alive;
  row.Selected = v.Selected;
  row.Source = v.Source;
  row.LatencyMS = probe.ok && !row.UDPOnly ? probe.latencyMs : 0;
}

// Written field by field: a tree of thousands of ordered objects costs more
// time than the rest of the report outside the probes. The text is that of
// jsonDump over the same records (tests/unit/report_nodes_test.cc).
std::string stNodesDocument(const std::vector<nodeOut>& rows) {
  if (rows.empty()) return "[]";
  std::string out;
  out.reserve(rows.size() * 320);
  auto text = [&out](std::string_view key, const std::string& v) {
    out += "    \"";
    out += key;
    out += "\": ";
    jsonAppendString(out, v);
    out += ",\n";
  };
  auto plain = [&out](std::string_view key, std::string_view v, bool last = false) {
    out += "    \"";
    out += key;
    out += "\": ";
    out += v;
    out += last ? "\n" : ",\n";
  };
  auto boolean = [](bool b) { return b ? std::string_view("true") : std::string_view("false"); };
  out += "[\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const nodeOut& r = rows[i];
    out += i == 0 ? "  {\n" : ",\n  {\n";
    text("name", r.Name);
    text("group", r.Group);
    text("proto", r.Proto);
    text("tag", r.Tag);
    plain("alive", r.Alive ? boolean(*r.Alive) : std::string_view("null"));
    plain("selected", boolean(r.Selected));
    plain("latency_ms", std::to_string(r.LatencyMS));
    plain("uplink", std::to_string(r.Uplink));
    plain("downlink", std::to_string(r.Downlink));
    text("source", r.Source);
    text("fingerprint", r.Fingerprint);
    plain("stale", boolean(r.Stale), true);
    out += "  }";
  }
  out += "\n]";
  return out;
}

Result<std::string> NodesJSON(System& sys) {
  BudgetedSystem budget(sys, kNodesBudgetSeconds, kReportCallSeconds);
  auto m = ReadModelWithNodes(budget);
  if (!m) return std::unexpected(m.error());
  // The API queries and the probes need nothing of each other: the queries
  // run on a second thread while the probes wait out their deadlines. They
  // start once every connect is under way (or after kQueriesWaitMs at the
  // latest): the query program's start would otherwise take the CPU from
  // starting the connects, and the report ends a time-out after the last.
  std::promise<void> probesStarted;
  auto gathered = std::async(std::launch::async, [&budget, started = probesStarted.get_future()] {
    started.wait_for(std::chrono::milliseconds(kQueriesWaitMs));
    return obsGather(budget);
  });
  auto [rows, targets] = stNodeRows(*m);
  // All nodes at once, each under its own deadline; see probeTCP for the bounds.
  auto results = probeTCP(targets, kNodesProbeMs, [&probesStarted] { probesStarted.set_value(); });
  obsInfo info = gathered.get();
  for (size_t i = 0; i < rows.size(); ++i) stFinishRow(rows[i], info, results[i]);
  return stNodesDocument(rows);
}

Result<std::string> NodeTest(System& sys, const std::string& name) {
  BudgetedSystem budget(sys, kNodeTestBudgetSeconds, kReportCallSeconds);
  auto m = ReadModelWithNodes(budget);
  if (!m) return std::unexpected(m.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& n : m->Nodes) {
    if (!name.empty() && n.Name != name) continue;
    OrderedJson o;
    o["name"] = n.Name;
    auto ob = ParseShareLink(n.URI, n.Name);
    if (!ob) {
      o["alive"] = false;
      o["latency_ms"] = 0;
      o["error"] = ob.error().message;
      list.push_back(std::move(o));
      continue;
    }
    if (!stTCPProbed(*ob)) {
      // Nothing here can tell: not probed, and said so.
      o["alive"] = nullptr;
      o["latency_ms"] = 0;
      o["source"] = "none";
      list.push_back(std::move(o));
      continue;
    }
    NodeIdentity id = extractIdentity(*ob);
    ProbeResult r = probeTCP({stProbeTarget(id.addr, id.port)}, kNodeTestProbeMs).front();
    o["alive"] = r.ok;
    o["latency_ms"] = r.ok ? r.latencyMs : 0;
    if (!r.error.empty()) o["error"] = r.error;
    list.push_back(std::move(o));
  }
  // No matching node: null, not an empty list.
  if (list.empty()) return jsonDump(OrderedJson());
  return jsonDump(list);
}

}  // namespace tovrask
