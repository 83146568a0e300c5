// Which rule a connection from SRC to DST would take, evaluated from the
// configuration in the order the generator emits the rules.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "generator/rules.h"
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

}  // namespace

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
      if (netContains(e, dst)) return true;
    }
    for (const auto& name : r.DstRuleset) {
      for (const auto& e : genExpandRuleset(m, name).second) {
        if (netContains(e, dst)) return true;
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

Json stExplain(const Model& m, const std::string& src, const std::string& dst, const std::string& proto) {
  std::vector<const Rule*> rules;
  for (const auto& r : m.Rules) rules.push_back(&r);
  std::stable_sort(rules.begin(), rules.end(),
                   [](const Rule* a, const Rule* b) { return a->Order < b->Order; });
  const bool dstIsIP = parseIP(dst, false).has_value();
  Json doc = Json::object();
  doc["src"] = src;
  doc["dst"] = dst;
  doc["proto"] = proto.empty() ? "tcp" : proto;
  for (const Rule* r : rules) {
    if (!r->Enabled) continue;
    if (!matchSrc(r->Src, src) || !matchProto(r->Proto, proto) || !matchDst(m, *r, dst, dstIsIP)) {
      continue;
    }
    doc["matched_rule"] = r->Name.empty() ? "order-" + std::to_string(r->Order) : r->Name;
    doc["target"] = r->Target;
    doc["egress"] = r->Egress;
    doc["kill"] = r->Kill;
    return doc;
  }
  doc["matched_rule"] = nullptr;
  // With the global kill switch closed the configuration ends in a rule that
  // blocks whatever no earlier rule took: that, not "direct", is the answer.
  if (genGlobalClosed(m.Globals)) {
    doc["target"] = "block";
    doc["note"] = "no rule matched; global kill switch closed (block)";
  } else {
    doc["target"] = "direct";
    doc["note"] = "no rule matched; default outbound (direct)";
  }
  return doc;
}

Result<std::string> ExplainJSON(System& sys, const std::string& src, const std::string& dst,
                                const std::string& proto) {
  BudgetedSystem budget(sys, kExplainBudgetSeconds, kReportCallSeconds);
  auto m = ReadModelWithNodes(budget);
  if (!m) return std::unexpected(m.error());
  // The configuration cannot be generated with such a rule, or with a
  // target that names nothing: there is no answer to what it would do.
  for (const auto& r : m->Rules) {
    if (!r.Invalid.empty()) return err(r.Invalid);
  }
  if (auto st = genCheckTargets(*m); !st) return std::unexpected(st.error());
  return jsonDump(stExplain(*m, src, dst, proto));
}

}  // namespace tovrask
