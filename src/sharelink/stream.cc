// "streamSettings" of VLESS, VMess and Trojan outbounds: transport and TLS.

#include "platform/text.h"
#include "sharelink/sharelink.h"
#include "sharelink/url.h"

namespace tovrask {

namespace {

// Pieces are kept as written, empty ones included.
Json commaList(std::string_view s) {
  Json list = Json::array();
  for (auto& piece : split(s, ",")) list.push_back(piece);
  return list;
}

Json pathAndHost(std::string_view path, std::string_view host) {
  Json o = Json::object();
  o["path"] = path.empty() ? std::string_view("/") : path;
  if (!host.empty()) o["host"] = host;
  return o;
}

}  // namespace

std::string normalizeTransport(std::string_view t) {
  if (t == "h2" || t == "http") return "http";
  for (std::string_view kept : {"ws", "grpc", "xhttp", "httpupgrade", "kcp", "quic"}) {
    if (t == kept) return std::string(kept);
  }
  return "tcp";
}

Json buildStream(const std::string& network, const std::string& security, const Query& query,
                 const std::string& fallbackSNI) {
  Json s = Json::object();
  s["network"] = network;

  // Views into the query: a subscription's links are parsed by the ten thousand.
  std::string_view sni = queryView(query, "sni");
  std::string_view host = queryView(query, "host");
  std::string_view fp = queryView(query, "fp");
  std::string_view alpn = queryView(query, "alpn");
  std::string_view serverName = !sni.empty() ? sni : !host.empty() ? host : std::string_view(fallbackSNI);

  if (security == "tls") {
    Json tls = Json::object();
    tls["serverName"] = serverName;
    if (!fp.empty()) tls["fingerprint"] = fp;
    if (!alpn.empty()) tls["alpn"] = commaList(alpn);
    // The core's own link parameters for checking the server without a CA.
    if (auto pcs = queryView(query, "pcs"); !pcs.empty()) tls["pinnedPeerCertSha256"] = pcs;
    if (auto vcn = queryView(query, "vcn"); !vcn.empty()) tls["verifyPeerCertByName"] = vcn;
    if (auto ech = queryView(query, "ech"); !ech.empty()) tls["echConfigList"] = ech;
    s["security"] = "tls";
    s["tlsSettings"] = std::move(tls);
  } else if (security == "reality") {
    Json reality = Json::object();
    reality["serverName"] = serverName;
    reality["publicKey"] = queryValue(query, "pbk");
    reality["fingerprint"] = fp.empty() ? std::string_view("chrome") : fp;
    if (auto sid = queryValue(query, "sid"); !sid.empty()) reality["shortId"] = sid;
    if (auto spx = queryValue(query, "spx"); !spx.empty()) reality["spiderX"] = spx;
    s["security"] = "reality";
    s["realitySettings"] = std::move(reality);
  }

  std::string_view path = queryView(query, "path");
  if (network == "ws") {
    s["wsSettings"] = pathAndHost(path, host);
  } else if (network == "grpc") {
    s["grpcSettings"] = Json{{"serviceName", queryValue(query, "serviceName")}};
  } else if (network == "http") {
    Json h = Json::object();
    if (!host.empty()) h["host"] = commaList(host);
    if (!path.empty()) h["path"] = path;
    s["httpSettings"] = std::move(h);
  } else if (network == "xhttp") {
    Json x = pathAndHost(path, host);
    if (auto mode = queryValue(query, "mode"); !mode.empty()) x["mode"] = mode;
    s["xhttpSettings"] = std::move(x);
  } else if (network == "httpupgrade") {
    s["httpupgradeSettings"] = pathAndHost(path, host);
  }
  return s;
}

bool validCertPins(std::string_view pins) {
  bool any = false;
  for (const auto& piece : split(pins, ",")) {
    std::string_view p = trimSpace(piece);
    if (p.empty()) continue;  // the core skips empty pieces
    size_t digits = 0;
    for (char c : p) {
      if (c == ':') continue;
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) return false;
      ++digits;
    }
    if (digits != 64) return false;
    any = true;
  }
  return any;
}

void checkCoreTransport(const std::string& network, const std::string& security, const Query& query,
                        LinkCheck* check) {
  if (!check) return;
  if (network == "http") {
    check->removed = "h2";
  } else if (network == "quic") {
    check->removed = "quic";
  } else if (network == "kcp") {
    // The core refuses "header" and "seed" under kcpSettings; the node
    // would reach a server that expects them without them.
    std::string_view header = queryView(query, "headerType");
    if (!header.empty() && header != "none") {
      check->removed = "kcp header";
    } else if (!queryView(query, "seed").empty()) {
      check->removed = "kcp seed";
    }
  }
  if (security == "tls" && (queryFlag(query, "insecure") || queryFlag(query, "allowInsecure")) &&
      queryView(query, "pcs").empty()) {
    check->insecure = true;
  }
}

namespace {

Status addXhttpExtra(Json& stream, const Query& query, std::string_view scheme, LinkCheck* check) {
  auto it = query.find("extra");
  if (it == query.end() || it->second.empty()) return {};
  auto fail = [&](const std::string& why) {
    if (check) check->fault = "bad xhttp extra";
    return err(std::string(scheme) + ": bad xhttp extra: " + why);
  };
  // jsonParse refuses deep nesting before a tree is built.
  auto extra = jsonParse(it->second);
  if (!extra) return fail(extra.error().message);
  if (!extra->is_object()) return fail(std::string("expected an object, got ") + extra->type_name());
  if (auto d = extra->find("downloadSettings"); d != extra->end() && d->is_object()) d->erase("sockopt");
  stream["xhttpSettings"]["extra"] = std::move(*extra);
  return {};
}

}  // namespace

Status finishURLStream(Json& stream, const std::string& network, const std::string& security,
                       const Query& query, std::string_view scheme, LinkCheck* check) {
  if (network == "xhttp") {
    if (auto st = addXhttpExtra(stream, query, scheme, check); !st) return st;
  }
  if (security == "tls") {
    if (auto pcs = queryView(query, "pcs"); !pcs.empty() && !validCertPins(pcs)) {
      return err(std::string(scheme) + ": bad pcs");
    }
  }
  checkCoreTransport(network, security, query, check);
  return {};
}

}  // namespace tovrask
