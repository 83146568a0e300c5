// sing-box bodies: the elements of "outbounds" (and "endpoints", none of
// which the core can run).

#include <array>

#include "platform/text.h"
#include "subscription/formats/formats.h"

namespace tovrask {

namespace {

constexpr std::array<std::string_view, 5> kSingBoxNotProxies = {"direct", "block", "dns", "selector",
                                                                "urltest"};

// "tls": TLS or REALITY; a reason for an unverified certificate (sing-box
// has no certificate pin of the core's kind).
const char* sbSecurity(const Json& e, NodeSpec& n) {
  const Json& tls = jsonObjectOrEmpty(e, "tls");
  if (!jsonTrue(tls, "enabled")) return nullptr;
  n.sni = jsonText(tls, "server_name");
  n.alpn = jsonStrings(tls, "alpn");
  const Json& utls = jsonObjectOrEmpty(tls, "utls");
  if (jsonTrue(utls, "enabled")) n.fingerprint = jsonText(utls, "fingerprint");
  const Json& reality = jsonObjectOrEmpty(tls, "reality");
  if (jsonTrue(reality, "enabled")) {
    n.security = "reality";
    n.publicKey = jsonText(reality, "public_key");
    n.shortId = jsonText(reality, "short_id");
    n.alpn.clear();
    return nullptr;
  }
  n.security = "tls";
  if (jsonTrue(tls, "insecure")) return "insecure TLS without a pin";
  return nullptr;
}

const char* sbTransport(const Json& e, NodeSpec& n) {
  const Json& t = jsonObjectOrEmpty(e, "transport");
  std::string type = toLower(jsonText(t, "type"));
  if (type.empty()) {
    n.network = "tcp";
  } else if (type == "http") {
    return "transport h2 removed";
  } else if (type == "quic") {
    return "transport quic removed";
  } else if (type == "ws") {
    n.network = "ws";
    n.path = jsonText(t, "path");
    auto hosts = jsonStrings(jsonObjectOrEmpty(t, "headers"), "Host");
    if (!hosts.empty()) n.host = hosts.front();
    if (jsonText(t, "early_data_header_name") == "Sec-WebSocket-Protocol") {
      n.path = withEarlyData(n.path, jsonText(t, "max_early_data"));
    }
  } else if (type == "grpc") {
    n.network = "grpc";
    n.serviceName = jsonText(t, "service_name");
  } else if (type == "httpupgrade") {
    n.network = "httpupgrade";
    n.host = jsonText(t, "host");
    n.path = jsonText(t, "path");
  } else {
    n.network = type;  // the link parser decides
  }
  return nullptr;
}

void sbHysteria2(const Json& e, NodeSpec& n) {
  n.password = jsonText(e, "password");
  // ["2080:3000", "4000"]: sing-box writes a range with a colon.
  for (std::string range : jsonStrings(e, "server_ports")) {
    for (char& c : range) {
      if (c == ':') c = '-';
    }
    n.hopPorts += (n.hopPorts.empty() ? "" : ",") + std::string(trimSpace(range));
  }
  if (auto s = durationSeconds(jsonText(e, "hop_interval"))) n.hopInterval = std::to_string(*s);
  n.up = jsonText(e, "up_mbps");
  n.down = jsonText(e, "down_mbps");
  const Json& obfs = jsonObjectOrEmpty(e, "obfs");
  if (toLower(jsonText(obfs, "type")) == "salamander") n.obfsPassword = jsonText(obfs, "password");
  if (n.port == 0 && jsonText(e, "server_port").empty()) {
    n.port = portNumber(n.hopPorts.substr(0, n.hopPorts.find_first_of(",-"))).value_or(443);
  }
}

}  // namespace

void singBoxEntry(const Json& e, bool endpoint, SubBody& out) {
  std::string type = toLower(trimSpace(jsonText(e, "type")));
  if (!e.is_object() || type.empty()) {
    out.skip("unparsable link");
    return;
  }
  if (endpoint) {
    out.skip("unsupported type ", type);
    return;
  }
  for (auto t : kSingBoxNotProxies) {
    if (type == t) {
      ++out.ignored;
      return;
    }
  }
  NodeSpec n;
  n.name = jsonText(e, "tag");
  n.server = trimSpace(jsonText(e, "server"));
  n.port = portNumber(jsonText(e, "server_port")).value_or(0);
  const char* reason = nullptr;
  if (type == "vless" || type == "vmess" || type == "trojan") {
    n.protocol = type;
    n.id = jsonText(e, "uuid");
    n.password = jsonText(e, "password");
    n.flow = jsonText(e, "flow");
    n.cipher = jsonText(e, "security");
    n.alterId = portNumber(jsonText(e, "alter_id")).value_or(0);
    reason = sbTransport(e, n);
    if (!reason) reason = sbSecurity(e, n);
  } else if (type == "shadowsocks") {
    n.protocol = "shadowsocks";
    n.cipher = jsonText(e, "method");
    n.password = jsonText(e, "password");
    reason = applySsPlugin(ssPluginFromText(jsonText(e, "plugin"), jsonText(e, "plugin_opts")), n);
  } else if (type == "hysteria2") {
    n.protocol = "hysteria2";
    sbHysteria2(e, n);
    reason = sbSecurity(e, n);
    n.security.clear();
    n.alpn.clear();
    n.fingerprint.clear();
  } else {
    out.skip("unsupported type ", type);
    return;
  }
  // A proxy dialled through another outbound of the body.
  if (!jsonText(e, "detour").empty()) reason = "chain in body";
  if (reason) {
    out.skip(reason);
    return;
  }
  addNode(n, out);
}

}  // namespace tovrask
