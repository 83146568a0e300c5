// The `hooks` answer: what the router's init, hotplug and schedule scripts
// act on, read from the configuration as every other command reads it, so
// that the scripts never read UCI (or its truth words) a second time.
#include <functional>
#include <optional>

#include "model/uci.h"
#include "platform/paths.h"
#include "report/report.h"

namespace tovrask {

namespace {

// At most two programs (uci export of xray and of firewall), 2 s each: a
// hotplug event waits for this answer.
constexpr int kHooksBudgetSeconds = 4;

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// One "KEY VALUE" line. A value with a control character is left out: it
// can name no network, device or interval, and a line feed in it would make
// a second line that the script would read as one.
void line(std::string& out, std::string_view key, std::string_view value) {
  if (hasControl(value)) return;
  out.append(key).append(" ").append(value).append("\n");
}

void lineOnce(std::string& out, StringList& seen, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  for (const auto& s : seen) {
    if (s == value) return;
  }
  seen.push_back(value);
  line(out, key, value);
}

// The last globals section that sets `name` decides, as for every option
// of the globals.
std::string lastGlobal(const std::vector<uciSection>& secs, const std::string& name) {
  std::string v;
  for (const auto& s : secs) {
    if (s.Type != "globals") continue;
    if (auto it = s.Options.find(name); it != s.Options.end()) v = it->second;
  }
  return v;
}

const uciSection* named(const std::vector<uciSection>& secs, const std::string& type,
                        const std::string& name) {
  for (const auto& s : secs) {
    if (s.Type == type && s.Name == name) return &s;
  }
  return nullptr;
}

// The words of an option or list as the core's init script gets them from
// config_get: list items joined by spaces, then split by the shell.
StringList shellWords(const uciSection& s, const std::string& name) {
  std::string joined = s.opt(name);
  for (const auto& item : s.list(name)) joined += (joined.empty() ? "" : " ") + item;
  StringList words;
  std::string cur;
  for (char c : joined) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace

bool stCoreRunsRunJson(const std::vector<uciSection>& secs) {
  const uciSection* sw = named(secs, "xray", "enabled");
  const uciSection* conf = named(secs, "xray", "config");
  if (!sw || !conf) return false;
  // OpenWrt's own truth words (config_get_bool): exact, lower case, default off.
  std::string on = sw->opt("enabled");
  if (on != "1" && on != "on" && on != "true" && on != "yes" && on != "enabled") return false;
  std::string format = conf->opt("format");
  return shellWords(*conf, "confdir").empty() &&
         shellWords(*conf, "conffiles") == StringList{paths::kRunJson} &&
         (format.empty() || format == "json");
}

Result<std::string> stHooksText(std::string_view xrayExport,
                                const std::function<std::string()>& firewallExport) {
  auto model = ParseUCIExport(xrayExport);
  if (!model) return err("uci export xray: " + model.error().message);
  const Model& m = *model;
  std::vector<uciSection> secs = parseSections(xrayExport).sections;

  std::string out;
  line(out, "enabled", m.Globals.Enabled ? "1" : "0");
  // The inbounds' networks: their devices are what the ruleset intercepts.
  StringList networks, devices;
  for (const auto& in : m.Inbounds) {
    if (in.Enabled) lineOnce(out, networks, "inbound_network", in.Network);
  }
  // Networks and devices that enabled rules match (iface:NAME, zone:NAME,
  // whose networks and devices are the firewall's).
  std::optional<std::vector<uciSection>> firewall;
  StringList zoneDevices;
  for (const auto& r : m.Rules) {
    if (!r.Enabled) continue;
    for (const auto& src : r.Src) {
      std::string_view e = trimSpace(src);
      if (startsWith(e, "iface:")) {
        lineOnce(out, networks, "network", std::string(e.substr(6)));
      } else if (startsWith(e, "zone:")) {
        if (!firewall) firewall = parseSections(firewallExport()).sections;
        for (const auto& z : *firewall) {
          if (z.Type != "zone" || z.opt("name") != e.substr(5)) continue;
          for (const auto& net : z.list("network")) lineOnce(out, networks, "network", net);
          for (const auto& dev : z.list("device")) zoneDevices.push_back(dev);
          zoneDevices.push_back(z.opt("device"));
        }
      }
    }
  }
  // Those devices, then the devices that egress outbounds are bound to.
  for (const auto& dev : zoneDevices) lineOnce(out, devices, "device", dev);
  for (const auto& e : m.Egresses) {
    EgressType t = e.Type.value();
    if (t == EgressType::Interface || t == EgressType::Tunnel) lineOnce(out, devices, "device", e.Interface);
  }
  if (std::string v = lastGlobal(secs, "sub_update_interval"); !v.empty())
    line(out, "sub_update_interval", v);
  if (std::string v = lastGlobal(secs, "sub_update_minute"); !v.empty()) line(out, "sub_update_minute", v);
  line(out, "core_runs_run_json", stCoreRunsRunJson(secs) ? "1" : "0");
  return out;
}

Result<std::string> HooksText(System& sys) {
  BudgetedSystem budget(sys, kHooksBudgetSeconds, kReportCallSeconds);
  RunResult r = budget.runOutput({"uci", "-q", "export", "xray"});
  if (!r.ok()) return err("uci export xray: " + r.failure);
  // The firewall's zones only when a rule names one; zones that cannot be
  // read add nothing, as they add no device to the ruleset.
  return stHooksText(r.output, [&budget] {
    RunResult fw = budget.runOutput({"uci", "-q", "export", "firewall"});
    return fw.ok() ? fw.output : std::string();
  });
}

}  // namespace tovrask
