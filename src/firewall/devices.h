// Devices, firewall zones and the source matches of routing rules.
//
// Logical networks and zones are resolved through the router's services
// (ubus, uci) behind nftDeviceResolver, so that the renderer itself stays a
// pure function of the Model and a resolver. Nothing is cached between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/model.h"
#include "platform/system.h"

namespace tovrask {

// One source fragment of a rule: the devices its lines are limited to, the
// nftables source match (empty: any source on those devices) and the family
// (4, 6, or 0 for both).
struct nftFrag {
  StringList iif;
  std::string match;
  int fam = 0;

  bool operator==(const nftFrag&) const = default;
};

// How logical networks and firewall zones become kernel device names.
struct nftDeviceResolver {
  std::function<std::string(const std::string&)> iface;  // ifaceDevice
  std::function<StringList(const std::string&)> zone;    // nftZoneDevices
};

// The resolver backed by ubus and uci, run through `sys`.
nftDeviceResolver nftSystemDevices(System& sys);

// Device of the logical network `name`: "br-lan" for an empty name, else the
// ubus status (l3_device, then device), else uci network.NAME.device, else
// `name` itself.
std::string ifaceDevice(System& sys, const std::string& name);

// The device named by a `ubus call network.interface.X status` reply, or
// empty when the reply names none.
std::string nftDeviceFromStatus(std::string_view reply);

// Devices of every zone section named `zone` in `uci export firewall` text,
// de-duplicated; `iface` resolves the zone's network list entries.
StringList nftZoneDevicesIn(std::string_view firewallExport, const std::string& zone,
                            const std::function<std::string(const std::string&)>& iface);
StringList nftZoneDevices(System& sys, const std::string& zone);

// Trims every entry, drops empty and repeated ones; first occurrence wins.
StringList nftDedupStr(const StringList& in);

// `iifname "dev"`, `iifname { "a", "b" }`, or empty for no device.
std::string nftIifExpr(const StringList& devs);

// The first enabled inbound, in configuration order.
std::optional<Inbound> nftPrimaryInbound(const Model& m);

// Devices of all enabled inbounds, de-duplicated.
StringList nftEnabledInboundDevs(const Model& m, const nftDeviceResolver& dev);
StringList nftEnabledInboundDevs(System& sys, const Model& m);

// (network text, 4 or 6) for an address or address/prefix; ("", 0) otherwise.
std::pair<std::string, int> nftNormalizeCIDR(const std::string& s);

// At most one fragment per source entry of `r`, in order.
std::vector<nftFrag> nftSrcFrags(const Rule& r, const StringList& inboundDevs, const nftDeviceResolver& dev);
std::vector<nftFrag> nftSrcFrags(System& sys, const Rule& r, const StringList& inboundDevs);

}  // namespace tovrask
