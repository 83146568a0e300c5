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
#include "sharelink/sharelink.h"
#include "sharelink/url.h"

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
  std::string link;
  std::string ports;  // the list as written; empty for a single port
};
std::optional<Authority> cutPortList(std::string_view link) {
  size_t start = link.find("://");
  if (start == std::string_view::npos) return Authority{std::string(link), ""};
  start += 3;
  size_t end = link.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = link.size();
  std::string_view authority = link.substr(start, end - start);
  size_t hostStart = authority.rfind('@');
  hostStart = hostStart == std::string_view::npos ? 0 : hostStart + 1;
  std::string_view hostPort = authority.substr(hostStart);
  size_t colon = hostPort.starts_with('[') ? hostPort.find("]:") : hostPort.rfind(':');
  if (colon == std::string_view::npos) return Authority{std::string(link), ""};
  colon += hostPort.starts_with('[') ? 2 : 1;
  std::string_view ports = hostPort.substr(colon);
  if (ports.find_first_of(",-") == std::string_view::npos) return Authority{std::string(link), ""};
  auto first = portList(ports);
  if (!first) return std::nullopt;
  size_t at = start + hostStart + colon;
  std::string out(link.substr(0, at));
  out += std::to_string(*first);
  out += link.substr(at + ports.size());
  return Authority{std::move(out), std::string(ports)};
}

}  // namespace

Result<Json> parseHysteria2(std::string_view uri, std::string_view tag, LinkCheck* check) {
  auto cut = cutPortList(uri);
  if (!cut) return fail("bad port list");
  auto url = parseShareURL(cut->link, true);  // the user part is the password
  if (!url) return std::unexpected(url.error());
  const ShareURL& u = *url;
  auto port = u.port.empty() ? std::optional<int64_t>(443) : readDecimal(u.port);
  if (u.host.empty() || !port) return fail("bad host/port");
  const Query& q = u.query;

  std::string hopPorts = cut->ports;
  if (auto mport = queryValue(q, "mport"); !mport.empty()) {
    if (!portList(mport)) return fail("bad mport " + quote(mport));
    hopPorts = mport;
  }

  Json tls = Json::object();
  std::string sni = queryValue(q, "sni");
  tls["serverName"] = sni.empty() ? u.host : sni;
  tls["alpn"] = Json::array({"h3"});
  std::string pin = queryValue(q, "pinSHA256");
  if (pin.empty()) pin = queryValue(q, "pcs");
  if (!pin.empty()) {
    if (!validCertPins(pin)) return fail(queryValue(q, "pinSHA256").empty() ? "bad pcs" : "bad pinSHA256");
    tls["pinnedPeerCertSha256"] = pin;
  }
  if (auto vcn = queryValue(q, "vcn"); !vcn.empty()) tls["verifyPeerCertByName"] = vcn;
  if (auto ech = queryValue(q, "ech"); !ech.empty()) tls["echConfigList"] = ech;
  if (check && pin.empty() && queryFlag(q, "insecure")) check->insecure = true;

  Json mask = Json::object();
  std::string obfs = queryValue(q, "obfs");
  if (obfs == "salamander") {
    std::string password = queryValue(q, "obfs-password");
    if (password.empty()) return fail("salamander without an obfs-password");
    mask["udp"] = Json::array({Json{{"type", "salamander"}, {"settings", {{"password", password}}}}});
  } else if (!obfs.empty()) {
    return fail("unsupported obfs " + quote(obfs));
  }
  Json quic = Json::object();
  if (!hopPorts.empty()) {
    Json hop = Json::object();
    hop["ports"] = hopPorts;
    if (auto itv = queryValue(q, "hop-interval"); !itv.empty()) {
      auto seconds = hopInterval(itv);
      if (!seconds) return fail("bad hop-interval " + quote(itv));
      hop["interval"] = *seconds;
    }
    quic["udpHop"] = std::move(hop);
  }
  for (auto [key, member] : {std::pair{"up", "brutalUp"}, std::pair{"down", "brutalDown"}}) {
    std::string given = queryValue(q, key);
    auto bw = bandwidth(given);
    if (!bw) return fail(std::string("bad bandwidth ") + key + "=" + quote(given));
    if (bw->tooLow) return fail(std::string("bandwidth ") + key + "=" + quote(given) + " below 512 kbps");
    if (bw->text.empty()) continue;
    quic["congestion"] = "brutal";
    quic[member] = bw->text;
  }
  if (!quic.empty()) mask["quicParams"] = std::move(quic);

  std::string auth = u.user;
  if (u.hasPassword) auth += ":" + u.password;

  Json stream = Json::object();
  stream["network"] = "hysteria";
  stream["security"] = "tls";
  stream["tlsSettings"] = std::move(tls);
  stream["hysteriaSettings"] = Json{{"version", 2}, {"auth", auth}};
  if (!mask.empty()) stream["finalmask"] = std::move(mask);

  Json ob = Json::object();
  ob["tag"] = std::string(tag);
  ob["protocol"] = "hysteria";
  ob["settings"] = Json{{"version", 2}, {"address", u.host}, {"port", *port}};
  ob["streamSettings"] = std::move(stream);
  return ob;
}

}  // namespace tovrask
