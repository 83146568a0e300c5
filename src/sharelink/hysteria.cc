// Hysteria2 links: "hysteria2://" or "hy2://", [auth "@"] host [":" ports]
// ["/"] ["?" query] ["#" name], into the core's "hysteria" outbound (core
// 26.3.23 and later): QUIC over UDP, always TLS, the password under
// hysteriaSettings, and the Salamander mask, port hopping and Brutal
// bandwidth under finalmask.
//
// The authority may carry a list of ports ("443,20000-40000"), which no URL
// parser takes: it is cut out before the URL is read. Its first port is the
// server's, and the whole list is what the client hops over, as Hysteria's
// own clients read it; "mport" gives the hop list beside a single port
// instead. Both forms of one server give one outbound and one fingerprint:
// "host:443,20000-40000" is "host:443/?mport=443,20000-40000".

#include <cmath>

#include "platform/text.h"
#include "sharelink/decimal.h"
#include "sharelink/parsers.h"

namespace tovrask {

namespace {

constexpr std::string_view kErr = "hysteria2: ";

std::unexpected<Error> fail(std::string_view what) { return err(std::string(kErr) + std::string(what)); }

// Digits, at least one.
bool decimalDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A port 1-65535 written in digits.
std::optional<int64_t> portNumber(std::string_view s) {
  if (!decimalDigits(s) || s.size() > 5) return std::nullopt;
  auto v = readDecimal(s);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return v;
}

// "P" or "A-B" items separated by ","; the first port of the list, or
// nullopt when an item is not a port or a rising range of ports.
std::optional<int64_t> portList(std::string_view list) {
  std::optional<int64_t> first;
  for (const auto& item : split(list, ",")) {
    std::string_view it = item;
    size_t dash = it.find('-');
    auto from = portNumber(it.substr(0, dash));
    if (!from) return std::nullopt;
    if (dash != std::string_view::npos) {
      auto to = portNumber(it.substr(dash + 1));
      if (!to || *to < *from) return std::nullopt;
    }
    if (!first) first = from;
  }
  return first;
}

// The hop interval in whole seconds, "N" or "N-M" (sing-box writes "30s").
// The core refuses less than 5 s; the hop is the client's own choice,
// which the server never sees, so a shorter one is raised to 5 s rather
// than costing the node.
std::optional<std::string> hopInterval(std::string_view v) {
  if (v.ends_with('s')) v.remove_suffix(1);
  size_t dash = v.find('-');
  std::string_view a = v.substr(0, dash);
  std::string_view b = dash == std::string_view::npos ? a : v.substr(dash + 1);
  if (!decimalDigits(a) || !decimalDigits(b) || a.size() > 9 || b.size() > 9) return std::nullopt;
  int64_t lo = std::max<int64_t>(*readDecimal(a), 5);
  int64_t hi = std::max<int64_t>(*readDecimal(b), 5);
  if (lo > hi) std::swap(lo, hi);
  return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
}

// Bandwidth as the core reads it: a number and a unit of bits per second.
// A bare number is Mbps, as providers mean it (the core would read bits
// per second). Returns "" for none (empty or 0), nullopt when unreadable.
struct Bandwidth {
  std::string text;
  bool tooLow = false;
};
std::optional<Bandwidth> bandwidth(std::string_view v) {
  v = trimSpace(v);
  if (v.empty()) return Bandwidth{};
  size_t end = 0;
  while (end < v.size() && ((v[end] >= '0' && v[end] <= '9') || v[end] == '.')) ++end;
  std::string number(v.substr(0, end));
  std::string unit = toLower(trimSpace(v.substr(end)));
  if (number.empty() || number.front() == '.' || number.back() == '.' ||
      number.find('.') != number.rfind('.') || number.size() > 15) {
    return std::nullopt;
  }
  struct Unit {
    std::string_view names[3];
    std::string_view canonical;
    double bits;
  };
  // The core's units are binary multiples of bits per second.
  static constexpr Unit kUnits[] = {
      {{"b", "bps", ""}, "bps", 1.0},
      {{"k", "kb", "kbps"}, "kbps", 1024.0},
      {{"m", "mb", "mbps"}, "mbps", 1024.0 * 1024},
      {{"g", "gb", "gbps"}, "gbps", 1024.0 * 1024 * 1024},
      {{"t", "tb", "tbps"}, "tbps", 1024.0 * 1024 * 1024 * 1024},
  };
  const Unit* u = unit.empty() ? &kUnits[2] : nullptr;
  for (const Unit& k : kUnits) {
    for (std::string_view n : k.names) {
      if (!n.empty() && unit == n) u = &k;
    }
  }
  if (!u) return std::nullopt;
  double value = std::strtod(number.c_str(), nullptr);
  if (value == 0) return Bandwidth{};
  // The core refuses under 65,536 bytes per second.
  return Bandwidth{number + " " + std::string(u->canonical), value * u->bits / 8 < 65536};
}

// The authority of the link with a port list replaced by its first port,
// and the list; the link as it is when the port is a single one.
struct Authority {
  std::string_view link;
  std::string_view ports;  // the list as written; empty for a single port
};
std::optional<Authority> cutPortList(std::string_view link, TextArena& text) {
  size_t start = link.find("://");
  if (start == std::string_view::npos) return Authority{link, ""};
  start += 3;
  size_t end = link.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = link.size();
  std::string_view authority = link.substr(start, end - start);
  size_t hostStart = authority.rfind('@');
  hostStart = hostStart == std::string_view::npos ? 0 : hostStart + 1;
  std::string_view hostPort = authority.substr(hostStart);
  size_t colon = hostPort.starts_with('[') ? hostPort.find("]:") : hostPort.rfind(':');
  if (colon == std::string_view::npos) return Authority{link, ""};
  colon += hostPort.starts_with('[') ? 2 : 1;
  std::string_view ports = hostPort.substr(colon);
  if (ports.find_first_of(",-") == std::string_view::npos) return Authority{link, ""};
  auto first = portList(ports);
  if (!first) return std::nullopt;
  size_t at = start + hostStart + colon;
  std::string firstPort = std::to_string(*first);
  return Authority{text.join(link.substr(0, at), firstPort, link.substr(at + ports.size())), ports};
}

}  // namespace

Status parseHysteria2(std::string_view link, LinkRecord& r, LinkCheck* check) {
  r.protocol = LinkProtocol::Hysteria;
  auto cut = cutPortList(link, r.text);
  if (!cut) return fail("bad port list");
  ShareURL u;
  if (auto st = parseShareURL(cut->link, r.text, u, true); !st) return st;  // the user part is the password
  auto port = u.port.empty() ? std::optional<int64_t>(443) : readDecimal(u.port);
  if (u.host.empty() || !port) return fail("bad host/port");
  r.address = u.host;
  r.port = *port;

  std::string_view hopPorts = cut->ports;
  if (std::string_view mport = u.query("mport"); !mport.empty()) {
    if (!portList(mport)) return fail("bad mport " + quote(mport));
    hopPorts = mport;
  }

  r.hasStream = true;
  r.network = "hysteria";
  r.security = "tls";
  std::string_view sni = u.query("sni");
  r.serverName = sni.empty() ? u.host : sni;
  r.alpn = "h3";
  std::string_view pinned = u.query("pinSHA256");
  std::string_view pin = pinned.empty() ? u.query("pcs") : pinned;
  if (!pin.empty()) {
    if (!validCertPins(pin)) return fail(pinned.empty() ? "bad pcs" : "bad pinSHA256");
    r.pins = pin;
  }
  r.verifyName = u.query("vcn");
  r.ech = u.query("ech");
  if (check && pin.empty() && u.queryFlag("insecure")) check->insecure = true;

  std::string_view obfs = u.query("obfs");
  if (obfs == "salamander") {
    r.obfsPassword = u.query("obfs-password");
    if (r.obfsPassword.empty()) return fail("salamander without an obfs-password");
  } else if (!obfs.empty()) {
    return fail("unsupported obfs " + quote(obfs));
  }
  if (!hopPorts.empty()) {
    r.hopPorts = hopPorts;
    if (std::string_view itv = u.query("hop-interval"); !itv.empty()) {
      auto seconds = hopInterval(itv);
      if (!seconds) return fail("bad hop-interval " + quote(itv));
      r.hopInterval = r.text.put(*seconds);
    }
  }
  for (auto [key, member] : {std::pair{"up", &r.brutalUp}, std::pair{"down", &r.brutalDown}}) {
    std::string_view given = u.query(key);
    auto bw = bandwidth(given);
    if (!bw) return fail(std::string("bad bandwidth ") + key + "=" + quote(given));
    if (bw->tooLow) return fail(std::string("bandwidth ") + key + "=" + quote(given) + " below 512 kbps");
    *member = r.text.put(bw->text);
  }

  r.id = u.hasPassword ? r.text.join(u.user, ":", u.password) : u.user;
  return {};
}

}  // namespace tovrask
