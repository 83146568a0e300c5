// Which rule a connection from SRC to DST would take, evaluated from the
// configuration in the order the generator emits the rules.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <re2/re2.h>

#include "generator/rules.h"
#include "model/values.h"
#include "platform/text.h"
#include "report/report.h"
#include "subscription/cache.h"

namespace tovrask {

namespace {

constexpr int kExplainBudgetSeconds = 3;

// An address as 4 bytes (IPv4, also when written IPv4-mapped in IPv6 form)
// or 16 bytes, so that an IPv4 address falls inside IPv4 networks only.
struct IP {
  std::array<unsigned char, 16> b{};
  size_t len = 0;
};

std::optional<IP> parseIP(std::string_view s, bool unmapV4) {
  std::string z(s);
  IP ip;
  if (::inet_pton(AF_INET, z.c_str(), ip.b.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, z.c_str(), ip.b.data()) != 1) return std::nullopt;
  ip.len = 16;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (unmapV4 && std::equal(kMapped, kMapped + 12, ip.b.begin())) {
    std::copy(ip.b.begin() + 12, ip.b.end(), ip.b.begin());
    ip.len = 4;
  }
  return ip;
}

struct Net {
  IP ip;
  int bits = 0;
};

// "address/prefix"; the prefix is decimal digits within the family's width.
std::optional<Net> parseNet(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIP(s.substr(0, slash), false);
  if (!ip) return std::nullopt;
  std::string_view p = s.substr(slash + 1);
  if (p.empty() || p.size() > 3 ||
      !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int bits = 0;
  std::from_chars(p.data(), p.data() + p.size(), bits);
  if (bits > static_cast<int>(ip->len * 8)) return std::nullopt;
  return Net{*ip, bits};
}

bool contains(const Net& n, const IP& ip) {
  if (n.ip.len != ip.len) return false;
  int bits = n.bits;
  for (size_t i = 0; i < ip.len && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((n.ip.b[i] & mask) != (ip.b[i] & mask)) return false;
  }
  return true;
}

bool netContains(std::string_view entry, std::string_view addr) {
  auto n = parseNet(trimSpace(entry));
  if (!n) return false;
  auto ip = parseIP(addr, true);
  return ip && contains(*n, *ip);
}

// A destination entry as the core reads it: a network, or an address alone
// (the core's single host).
bool dstContains(std::string_view entry, std::string_view addr) {
  std::string_view e = trimSpace(entry);
  if (e.find('/') != std::string_view::npos) return netContains(e, addr);
  auto a = parseIP(e, true);
  auto b = parseIP(addr, true);
  return a && b && a->len == b->len && std::equal(a->b.begin(), a->b.begin() + a->len, b->b.begin());
}

bool isDeviceEntry(std::string_view e) {
  return isMAC(e) || e.starts_with("iface:") || e.starts_with("zone:");
}

// A rule's device sources could not be judged: the device's MAC address or
// interface, which they need, is unknown.
bool wantsDevice(const StringList& srcs, const stDevice& d) {
  for (const auto& raw : srcs) {
    std::string_view e = trimSpace(raw);
    if (isMAC(e) && d.mac.empty()) return true;
    if ((e.starts_with("iface:") || e.starts_with("zone:")) && d.iface.empty()) return true;
  }
  return false;
}

std::string ruleLabel(const Rule& r) { return r.Name.empty() ? "order-" + std::to_string(r.Order) : r.Name; }

}  // namespace

bool matchDevice(const StringList& srcs, const stDevice& d, const nftDeviceResolver* dev) {
  auto device = [&](const std::string& network) { return dev ? dev->iface(network) : network; };
  std::string mac = toLower(d.mac);
  for (const auto& raw : srcs) {
    std::string e(trimSpace(raw));
    if (!isDeviceEntry(e)) continue;
    if (isMAC(e)) {
      if (!mac.empty() && toLower(e) == mac) return true;
      continue;
    }
    if (d.iface.empty()) continue;
    // The interface as a kernel device and as a logical network's device.
    StringList mine = {d.iface, device(d.iface)};
    StringList theirs;
    if (e.starts_with("iface:")) {
      std::string net = e.substr(6);
      if (net == d.iface) return true;
      theirs = {device(net)};
    } else if (dev) {
      theirs = dev->zone(e.substr(5));
    }
    for (const auto& t : theirs) {
      if (std::find(mine.begin(), mine.end(), t) != mine.end()) return true;
    }
  }
  return false;
}

bool matchSrc(const StringList& srcs, const std::string& src) {
  if (srcs.empty()) return true;
  for (const auto& e : srcs) {
    std::string_view entry = trimSpace(e);
    if (entry == src || netContains(entry, src)) return true;
  }
  return false;
}

bool matchProto(const std::string& ruleProto, const std::string& proto) {
  if (ruleProto.empty() || proto.empty()) return true;
  for (const auto& piece : split(ruleProto, ",")) {
    if (trimSpace(piece) == proto) return true;
  }
  return false;
}

bool domainMatch(std::string_view pattern, std::string_view host) {
  std::string_view p = trimSpace(pattern);
  if (startsWith(p, "geosite:") || startsWith(p, "geoip:")) return false;
  if (startsWith(p, "full:")) return host == p.substr(5);
  // The core's regular expressions are of RE2's dialect and match anywhere
  // in the name; one that does not compile matches nothing (the core
  // refuses the document).
  if (startsWith(p, "regexp:")) {
    RE2 re(re2::StringPiece(p.data() + 7, p.size() - 7), RE2::Quiet);
    return re.ok() && RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), re);
  }
  if (startsWith(p, "keyword:")) return host.find(p.substr(8)) != std::string_view::npos;
  auto sub = [&](std::string_view d) {
    return host == d ||
           (host.size() > d.size() && endsWith(host, d) && host[host.size() - d.size() - 1] == '.');
  };
  if (startsWith(p, "domain:")) return sub(p.substr(7));
  // A plain pattern matches anywhere in the name (which also covers the
  // name itself and its subdomains).
  return sub(p) || host.find(p) != std::string_view::npos;
}

bool matchDst(const Model& m, const Rule& r, const std::string& dst, bool dstIsIP) {
  if (r.DstDomain.empty() && r.DstIP.empty() && r.DstRuleset.empty()) return true;
  if (dstIsIP) {
    for (const auto& e : r.DstIP) {
      if (dstContains(e, dst)) return true;
    }
    for (const auto& name : r.DstRuleset) {
      for (const auto& e : genExpandRuleset(m, name).second) {
        if (dstContains(e, dst)) return true;
      }
    }
    return false;
  }
  for (const auto& p : r.DstDomain) {
    if (domainMatch(p, dst)) return true;
  }
  for (const auto& name : r.DstRuleset) {
    for (const auto& p : genExpandRuleset(m, name).first) {
      if (domainMatch(p, dst)) return true;
    }
  }
  return false;
}

Json stExplain(const Model& m, const std::string& src, const std::string& dst, const std::string& proto,
               const stDevice& device, const nftDeviceResolver* dev) {
  std::vector<const Rule*> rules;
  for (const auto& r : m.Rules) rules.push_back(&r);
  std::stable_sort(rules.begin(), rules.end(),
                   [](const Rule* a, const Rule* b) { return a->Order < b->Order; });
  const bool dstIsIP = parseIP(dst, false).has_value();
  stDevice d = device;
  if (d.mac.empty() && isMAC(src)) d.mac = src;
  if (d.iface.empty() && startsWith(src, "iface:")) d.iface = src.substr(6);
  Json doc = Json::object();
  doc["src"] = src;
  doc["dst"] = dst;
  doc["proto"] = proto.empty() ? "tcp" : proto;
  // Rules that would have matched but for device sources that need what
  // the question did not tell.
  std::vector<std::string> passed;
  auto note = [&](std::string base) {
    if (!passed.empty()) {
      std::string names;
      for (const auto& n : passed) names += (names.empty() ? "" : ", ") + quote(n);
      std::string more =
          (passed.size() == 1 ? "rule " : "rules ") + names +
          " passed over: device sources need the device's MAC address or interface (--mac, --iface)";
      base = base.empty() ? more : base + "; " + more;
    }
    if (!base.empty()) doc["note"] = base;
  };
  for (const Rule* r : rules) {
    if (!r->Enabled) continue;
    if (!matchProto(r->Proto, proto) || !matchDst(m, *r, dst, dstIsIP)) continue;
    if (!matchSrc(r->Src, src) && !matchDevice(r->Src, d, dev)) {
      if (wantsDevice(r->Src, d)) passed.push_back(ruleLabel(*r));
      continue;
    }
    doc["matched_rule"] = ruleLabel(*r);
    doc["target"] = r->Target;
    doc["egress"] = r->Egress;
    doc["kill"] = r->Kill;
    note("");
    return doc;
  }
  doc["matched_rule"] = nullptr;
  // With the global kill switch closed the configuration ends in a rule that
  // blocks whatever no earlier rule took: that, not "direct", is the answer.
  if (genGlobalClosed(m.Globals)) {
    doc["target"] = "block";
    note("no rule matched; global kill switch closed (block)");
  } else {
    doc["target"] = "direct";
    note("no rule matched; default outbound (direct)");
  }
  return doc;
}

Result<std::string> ExplainJSON(System& sys, const std::string& src, const std::string& dst,
                                const std::string& proto, const stDevice& device) {
  BudgetedSystem budget(sys, kExplainBudgetSeconds, kReportCallSeconds);
  auto m = ReadModelWithNodes(budget);
  if (!m) return std::unexpected(m.error());
  // The configuration cannot be generated with such a rule, or with a
  // target that names nothing: there is no answer to what it would do.
  for (const auto& r : m->Rules) {
    if (!r.Invalid.empty()) return err(r.Invalid);
  }
  if (auto st = genCheckTargets(*m); !st) return std::unexpected(st.error());
  // Interfaces and zones resolve as the ruleset resolves them, when a rule
  // asks (ubus, uci; under the report's budget).
  nftDeviceResolver dev = nftSystemDevices(budget);
  return jsonDump(stExplain(*m, src, dst, proto, device, &dev));
}

}  // namespace tovrask
