// The JSON reports of the router's state: status, nodes, node test, stats
// and explain. Each command prints one document; only an unreadable
// configuration fails nodes, node test and explain, and nothing fails
// status and stats. And the answer of `hooks` for the router's scripts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firewall/counters.h"
#include "firewall/devices.h"
#include "live/observatory.h"
#include "model/model.h"
#include "model/uci.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/probe.h"
#include "platform/system.h"

namespace tovrask {

// Reports are polled and must always answer: each runs its programs under
// a budget of its own (a BudgetedSystem over `sys`), in which one program
// may take this many seconds.
inline constexpr int kReportCallSeconds = 2;

Result<std::string> StatusJSON(System& sys);
Result<std::string> NodesJSON(System& sys);
Result<std::string> NodeTest(System& sys, const std::string& name);
Result<std::string> StatsJSON(System& sys);
// What explain knows of the device beyond SRC: its MAC address and its
// interface (a logical network or a kernel device), each empty when unknown.
struct stDevice {
  std::string mac;
  std::string iface;
};
Result<std::string> ExplainJSON(System& sys, const std::string& src, const std::string& dst,
                                const std::string& proto, const stDevice& device = {});

// ---- hooks: what the router's scripts act on ----

// Lines "KEY VALUE", in this order (a key that repeats is a list; a key
// with nothing to say is left out; no value holds a control character):
//   enabled 0|1                the master switch, as apply reads it
//   inbound_network NAME       each network of an enabled inbound
//   network NAME               each other network whose devices an enabled
//                              rule matches (iface:NAME, a zone's networks)
//   device NAME                each device an egress is bound to or a
//                              rule's zone names
//   sub_update_interval TEXT   as written (the last globals section that
//   sub_update_minute TEXT     sets it decides)
//   core_runs_run_json 0|1     the core's own sections switch its service on
//                              and point it at /etc/xray/run.json alone
// Plain lines rather than JSON: busybox ash reads them with `read`, with no
// eval and no JSON helper, on every ifup.
Result<std::string> HooksText(System& sys);
// The same from the export of package xray; `firewallExport` is asked for
// the export of package firewall only when a rule names a zone.
Result<std::string> stHooksText(std::string_view xrayExport,
                                const std::function<std::string()>& firewallExport);
// Whether the core's sections ("enabled" and "config" of type xray), read as
// its init script reads them (OpenWrt's truth words; conffiles split into
// words), run /etc/xray/run.json alone as JSON.
bool stCoreRunsRunJson(const std::vector<uciSection>& secs);

// ---- tags (the generator's tag scheme, recomputed) ----

// Node name -> its outbound tag: first group's member tag, else "node_"
// for nodes that rules or chains name; nodes without either are absent.
std::map<std::string, std::string> stNodeTags(const Model& m);
// Outbound tag -> node name, and tag -> group name.
std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> stTagIndex(const Model& m);

// ---- nodes ----

inline constexpr int kNodesProbeMs = 2000;
inline constexpr int kNodeTestProbeMs = 5000;

struct nodeOut {
  std::string Name, Group, Proto, Tag;
  // Null ("alive": null, "source": "none") when nothing decides: a node
  // that the TCP probe cannot tell anything about, neither selected nor
  // carrying traffic.
  std::optional<bool> Alive = false;
  bool Selected = false;
  int64_t LatencyMS = 0, Uplink = 0, Downlink = 0;
  std::string Source, Fingerprint;
  bool Stale = false;
  // Not written: the node's server answers only over UDP (hysteria's QUIC),
  // so a TCP connect says nothing about it and none is made.
  bool UDPOnly = false;
};

// What the liveness of a node rests on. `probed` is consulted only when the
// node is neither selected nor carrying traffic; nullopt: not probed.
struct stVerdictOut {
  std::optional<bool> Alive = false;
  bool Selected = false;
  std::string Source;
};
stVerdictOut stVerdict(bool selected, int64_t up, int64_t down, std::optional<bool> probed);

// Whether an outbound's server can be probed by a TCP connect: not the
// UDP-only ones (protocol "hysteria").
bool stTCPProbed(const Json& ob);

// The probe of addr:port. An IPv6 literal is bracketed in the label unless
// it already is; the host to connect to never carries brackets. Empty
// address or port 0: no target (host left empty).
ProbeTarget stProbeTarget(const std::string& addr, int64_t port);

// The rows of the nodes report from the Model alone (name, group, proto,
// tag, fingerprint, stale), with each node's probe target.
std::pair<std::vector<nodeOut>, std::vector<ProbeTarget>> stNodeRows(const Model& m);
// Traffic, selection, verdict and latency from what xray knows and the probe.
void stFinishRow(nodeOut& row, const obsInfo& info, const ProbeResult& probe);
std::string stNodesDocument(const std::vector<nodeOut>& rows);

// ---- stats ----

struct ruleStat {
  std::string Name, Counter;
  int64_t Packets = 0, Bytes = 0;
};
OrderedJson stClients(const std::map<std::string, nftCount>& in);
// "rules" (c_rule_*) and "inbounds" (c_in_*), each sorted by counter name.
std::pair<std::vector<ruleStat>, std::vector<ruleStat>> stCounterStats(
    const std::map<std::string, nftCount>& counters);
std::string stStatsDocument(const Model& m, const obsInfo& info,
                            const std::map<std::string, nftCount>& clients,
                            const std::map<std::string, nftCount>& clients6,
                            const std::map<std::string, nftCount>& counters);

// ---- explain ----

bool matchSrc(const StringList& srcs, const std::string& src);
// A rule's device sources include the device, as the core decides through
// the ruleset's device classes: a MAC address in any letter case, an
// interface or zone whose devices (through `dev`; by name alone without it)
// include the device's.
bool matchDevice(const StringList& srcs, const stDevice& d, const nftDeviceResolver* dev);
bool matchProto(const std::string& ruleProto, const std::string& proto);
bool matchDst(const Model& m, const Rule& r, const std::string& dst, bool dstIsIP);
bool domainMatch(std::string_view pattern, std::string_view host);
// The explanation over a Model already read.
// SRC that is a MAC address, or "iface:" and a network, tells the device's
// MAC address or interface when `device` does not.
Json stExplain(const Model& m, const std::string& src, const std::string& dst, const std::string& proto,
               const stDevice& device = {}, const nftDeviceResolver* dev = nullptr);

}  // namespace tovrask
