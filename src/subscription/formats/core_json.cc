// Core JSON bodies: whole configurations of the core, one per server, of
// which only the proxy outbounds are read, and of those only what a share
// link carries. "sockopt" is never read: a mark or an interface there would
// take the node's traffic past the router's own marks.

#include <array>
#include <set>

#include "platform/text.h"
#include "subscription/formats/formats.h"

namespace tovrask {

namespace {

constexpr std::array<std::string_view, 4> kCoreNotProxies = {"freedom", "blackhole", "dns", "loopback"};
constexpr std::array<std::string_view, 5> kCoreProxies = {"vless", "vmess", "trojan", "shadowsocks",
                                                          "hysteria"};

// The first element of a list that is an object.
const Json& coreFirst(const Json& o, std::string_view key) {
  static const Json kEmpty = Json::object();
  if (!o.is_object()) return kEmpty;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array() || it->empty() || !it->front().is_object()) return kEmpty;
  return it->front();
}

// A list of strings as the link's comma list, or a string as it is.
std::string coreCommaText(const Json& o, std::string_view key) {
  std::string out;
  for (const auto& s : jsonStrings(o, key)) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The outbound whose traffic this one is dialled through, if any.
std::string coreDialer(const Json& ob) {
  std::string via =
      jsonText(jsonObjectOrEmpty(jsonObjectOrEmpty(ob, "streamSettings"), "sockopt"), "dialerProxy");
  return via.empty() ? jsonText(jsonObjectOrEmpty(ob, "proxySettings"), "tag") : via;
}

void coreAccount(const Json& ob, const std::string& proto, NodeSpec& n) {
  const Json& s = jsonObjectOrEmpty(ob, "settings");
  const Json* server = &s;
  const Json* user = &s;
  if (proto == "vless" || proto == "vmess") {
    if (const Json& v = coreFirst(s, "vnext"); !v.empty()) {
      server = &v;
      user = &coreFirst(v, "users");
    }
  } else if (proto != "hysteria") {
    if (const Json& v = coreFirst(s, "servers"); !v.empty()) server = user = &v;
  }
  n.server = trimSpace(jsonText(*server, "address"));
  n.port = portNumber(jsonText(*server, "port")).value_or(0);
  n.id = jsonText(*user, "id");
  n.flow = jsonText(*user, "flow");
  n.encryption = jsonText(*user, "encryption");
  n.alterId = portNumber(jsonText(*user, "alterId")).value_or(0);
  n.cipher = jsonText(*user, proto == "shadowsocks" ? "method" : "security");
  n.password = jsonText(*user, "password");
}

const char* coreSecurity(const Json& st, NodeSpec& n) {
  std::string sec = toLower(jsonText(st, "security"));
  if (sec == "reality") {
    const Json& r = jsonObjectOrEmpty(st, "realitySettings");
    n.security = "reality";
    n.sni = jsonText(r, "serverName");
    n.fingerprint = jsonText(r, "fingerprint");
    n.publicKey = jsonText(r, "publicKey");
    if (n.publicKey.empty()) n.publicKey = jsonText(r, "password");
    n.shortId = jsonText(r, "shortId");
    n.spiderX = jsonText(r, "spiderX");
    return nullptr;
  }
  if (sec != "tls") return nullptr;
  const Json& t = jsonObjectOrEmpty(st, "tlsSettings");
  n.security = "tls";
  n.sni = jsonText(t, "serverName");
  n.fingerprint = jsonText(t, "fingerprint");
  n.alpn = jsonStrings(t, "alpn");
  n.pin = coreCommaText(t, "pinnedPeerCertSha256");
  n.verifyName = coreCommaText(t, "verifyPeerCertByName");
  n.ech = jsonText(t, "echConfigList");
  if (jsonTrue(t, "allowInsecure") && n.pin.empty()) return "insecure TLS without a pin";
  return nullptr;
}

// xhttpSettings beyond path, host and mode: its "extra" where it has one
// (which the core then reads instead of the rest), else the rest.
std::string coreXhttpExtra(const Json& x) {
  if (const Json* extra = jsonObject(x, "extra"))
    return extra->empty() ? "" : jsonDump(*extra, JsonStyle::Compact);
  Json rest = Json::object();
  for (const auto& [k, v] : x.items()) {
    if (k != "path" && k != "host" && k != "mode") rest[k] = v;
  }
  return rest.empty() ? "" : jsonDump(rest, JsonStyle::Compact);
}

const char* coreTransport(const Json& st, NodeSpec& n) {
  std::string net = toLower(jsonText(st, "network"));
  if (net.empty() || net == "tcp" || net == "raw") {
    n.network = "tcp";
  } else if (net == "h2" || net == "http") {
    return "transport h2 removed";
  } else if (net == "quic") {
    return "transport quic removed";
  } else if (net == "ws" || net == "httpupgrade") {
    const Json& s = jsonObjectOrEmpty(st, net == "ws" ? "wsSettings" : "httpupgradeSettings");
    n.network = net;
    n.path = jsonText(s, "path");
    n.host = jsonText(s, "host");
    if (n.host.empty()) n.host = jsonText(jsonObjectOrEmpty(s, "headers"), "Host");
  } else if (net == "grpc" || net == "gun") {
    const Json& s = jsonObjectOrEmpty(st, "grpcSettings");
    n.network = "grpc";
    n.serviceName = jsonText(s, "serviceName");
    if (jsonTrue(s, "multiMode")) n.mode = "multi";
  } else if (net == "xhttp" || net == "splithttp") {
    const Json& s = jsonObjectOrEmpty(st, net == "xhttp" ? "xhttpSettings" : "splithttpSettings");
    n.network = "xhttp";
    n.path = jsonText(s, "path");
    n.host = jsonText(s, "host");
    n.mode = jsonText(s, "mode");
    n.extra = coreXhttpExtra(s);
  } else if (net == "kcp" || net == "mkcp") {
    const Json& s = jsonObjectOrEmpty(st, "kcpSettings");
    n.network = "kcp";
    n.headerType = jsonText(jsonObjectOrEmpty(s, "header"), "type");
    if (n.headerType == "none") n.headerType.clear();
    n.seed = jsonText(s, "seed");
  } else {
    n.network = net;  // the link parser decides
  }
  return nullptr;
}

void coreHysteria(const Json& st, NodeSpec& n) {
  n.protocol = "hysteria2";
  n.password = jsonText(jsonObjectOrEmpty(st, "hysteriaSettings"), "auth");
  const Json& t = jsonObjectOrEmpty(st, "tlsSettings");
  n.sni = jsonText(t, "serverName");
  n.pin = coreCommaText(t, "pinnedPeerCertSha256");
  const Json& mask = jsonObjectOrEmpty(st, "finalmask");
  if (auto it = mask.find("udp"); it != mask.end() && it->is_array()) {
    for (const Json& m : *it) {
      if (jsonText(m, "type") == "salamander")
        n.obfsPassword = jsonText(jsonObjectOrEmpty(m, "settings"), "password");
    }
  }
  const Json& quic = jsonObjectOrEmpty(mask, "quicParams");
  const Json& hop = jsonObjectOrEmpty(quic, "udpHop");
  n.hopPorts = jsonText(hop, "ports");
  n.hopInterval = jsonText(hop, "interval");
  n.up = jsonText(quic, "brutalUp");
  n.down = jsonText(quic, "brutalDown");
}

bool coreAmong(std::string_view s, auto const& list) {
  for (auto x : list) {
    if (s == x) return true;
  }
  return false;
}

}  // namespace

void coreJsonConfig(const Json& config, SubBody& out) {
  auto it = config.find("outbounds");
  if (it == config.end() || !it->is_array()) {
    out.skip("unparsable link");
    return;
  }
  const Json& outbounds = *it;
  std::set<std::string> hops;
  for (const Json& ob : outbounds) {
    if (std::string via = coreDialer(ob); !via.empty()) hops.insert(via);
  }
  auto proto = [](const Json& ob) { return toLower(trimSpace(jsonText(ob, "protocol"))); };
  // Named after the configuration, and after the tag too where it has
  // several nodes.
  size_t candidates = 0;
  for (const Json& ob : outbounds) {
    candidates +=
        coreAmong(proto(ob), kCoreProxies) && !hops.count(jsonText(ob, "tag")) && coreDialer(ob).empty();
  }
  std::string remarks = jsonText(config, "remarks");
  for (const Json& ob : outbounds) {
    std::string p = proto(ob);
    std::string tag = jsonText(ob, "tag");
    // A hop is counted with the chain it belongs to.
    if (ob.is_object() && hops.count(tag)) continue;
    if (coreAmong(p, kCoreNotProxies)) {
      ++out.ignored;
      continue;
    }
    if (!ob.is_object() || p.empty()) {
      out.skip("unparsable link");
      continue;
    }
    if (!coreDialer(ob).empty()) {
      out.skip("chain in body");
      continue;
    }
    if (!coreAmong(p, kCoreProxies)) {
      out.skip("unsupported type ", p);
      continue;
    }
    NodeSpec n;
    n.protocol = p;
    n.name = remarks.empty() ? tag : candidates > 1 && !tag.empty() ? remarks + " (" + tag + ")" : remarks;
    coreAccount(ob, p, n);
    const Json& st = jsonObjectOrEmpty(ob, "streamSettings");
    const char* reason = nullptr;
    if (p == "hysteria") {
      coreHysteria(st, n);
      if (jsonTrue(jsonObjectOrEmpty(st, "tlsSettings"), "allowInsecure") && n.pin.empty())
        reason = "insecure TLS without a pin";
    } else if (p != "shadowsocks") {
      reason = coreTransport(st, n);
      if (!reason) reason = coreSecurity(st, n);
    }
    if (reason) {
      out.skip(reason);
      continue;
    }
    addNode(n, out);
  }
}

}  // namespace tovrask
