#include "firewall/devices.h"

#include "model/uci.h"
#include "platform/json.h"
#include "platform/system.h"
#include "platform/text.h"

namespace tovrask {

namespace {

// The default LAN bridge of the router, used for an inbound without network.
constexpr const char* kDefaultDevice = "br-lan";

std::string nonEmptyString(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// nftables quoted strings have no escapes: a double quote would end the
// string and let the rest of the name become script text, and a control
// character would break the line. Neither can be part of a kernel device
// name, so each becomes a space, which no device name holds: the match stays
// limited to a device that does not exist instead of widening or injecting.
std::string scriptSafeDevice(const std::string& d) {
  std::string out = d;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

}  // namespace

std::string nftDeviceFromStatus(std::string_view reply) {
  auto parsed = jsonParse(reply);
  if (!parsed || !parsed->is_object()) return "";
  std::string d = nonEmptyString(*parsed, "l3_device");
  if (!d.empty()) return d;
  return nonEmptyString(*parsed, "device");
}

std::string ifaceDevice(System& sys, const std::string& name) {
  if (name.empty()) return kDefaultDevice;
  RunResult st = sys.runOutput({"ubus", "call", "network.interface." + name, "status"});
  if (st.ok()) {
    std::string d = nftDeviceFromStatus(st.output);
    if (!d.empty()) return d;
  }
  RunResult get = sys.runOutput({"uci", "-q", "get", "network." + name + ".device"});
  if (!get.ok()) return name;
  std::string d(trimSpace(get.output));
  return d.empty() ? name : d;
}

StringList nftZoneDevicesIn(std::string_view firewallExport, const std::string& zone,
                            const std::function<std::string(const std::string&)>& iface) {
  ParsedSections parsed = parseSections(firewallExport);
  if (!parsed.error.empty()) return {};
  StringList devs;
  for (const auto& s : parsed.sections) {
    if (s.Type != "zone" || s.opt("name") != zone) continue;
    for (const auto& net : s.list("network")) devs.push_back(iface(net));
    for (const auto& d : s.list("device")) devs.push_back(d);
    std::string d = s.opt("device");
    if (!d.empty()) devs.push_back(d);
  }
  return nftDedupStr(devs);
}

StringList nftZoneDevices(System& sys, const std::string& zone) {
  RunResult r = sys.runOutput({"uci", "-q", "export", "firewall"});
  if (!r.ok()) return {};
  return nftZoneDevicesIn(r.output, zone, [&sys](const std::string& n) { return ifaceDevice(sys, n); });
}

nftDeviceResolver nftSystemDevices(System& sys) {
  return {[&sys](const std::string& n) { return ifaceDevice(sys, n); },
          [&sys](const std::string& z) { return nftZoneDevices(sys, z); }};
}

StringList nftDedupStr(const StringList& in) {
  StringList out;
  for (const auto& e : in) {
    std::string t(trimSpace(e));
    if (t.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == t;
    if (!seen) out.push_back(std::move(t));
  }
  return out;
}

std::string nftIifExpr(const StringList& devs) {
  StringList d = nftDedupStr(devs);
  if (d.empty()) return "";
  if (d.size() == 1) return "iifname \"" + scriptSafeDevice(d[0]) + "\"";
  std::string out = "iifname { ";
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + scriptSafeDevice(d[i]) + "\"";
  }
  return out + " }";
}

std::optional<Inbound> nftPrimaryInbound(const Model& m) {
  for (const auto& in : m.Inbounds) {
    if (in.Enabled) return in;
  }
  return std::nullopt;
}

StringList nftEnabledInboundDevs(const Model& m, const nftDeviceResolver& dev) {
  StringList devs;
  for (const auto& in : m.Inbounds) {
    if (in.Enabled) devs.push_back(dev.iface(in.Network));
  }
  return nftDedupStr(devs);
}

StringList nftEnabledInboundDevs(System& sys, const Model& m) {
  return nftEnabledInboundDevs(m, nftSystemDevices(sys));
}

}  // namespace tovrask
