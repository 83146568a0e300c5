// "streamSettings" of VLESS, VMess and Trojan outbounds: transport and TLS.

#include "platform/text.h"
#include "sharelink/sharelink.h"
#include "sharelink/url.h"

namespace tovrask {

namespace {

// Pieces are kept as written, empty ones included.
Json commaList(const std::string& s) {
  Json list = Json::array();
  for (auto& piece : split(s, ",")) list.push_back(piece);
  return list;
}

// An empty path becomes "/", while an empty host leaves its key out.
Json pathAndHost(const std::string& path, const std::string& host) {
  Json o = Json::object();
  o["path"] = path.empty() ? "/" : path;
  if (!host.empty()) o["host"] = host;
  return o;
}

}  // namespace

// Folds the names into those buildStream compares against. The match is exact, so an empty,
// unknown or upper-case name such as "WS" becomes "tcp".
std::string normalizeTransport(std::string_view t) {
  if (t == "h2" || t == "http") return "http";
  for (std::string_view kept : {"ws", "grpc", "xhttp", "httpupgrade", "kcp", "quic"}) {
    if (t == kept) return std::string(kept);
  }
  return "tcp";
}

// `network` has to be a normalized name: "h2" passed directly would be written as it is and get no
// "httpSettings". For "tcp", "kcp" and "quic" no transport settings are added.
Json buildStream(const std::string& network, const std::string& security, const Query& query,
                 const std::string& fallbackSNI) {
  Json s = Json::object();
  s["network"] = network;

  std::string sni = queryValue(query, "sni");
  std::string host = queryValue(query, "host");
  std::string fp = queryValue(query, "fp");
  std::string alpn = queryValue(query, "alpn");
  // The first non-empty one of sni, host and the caller's fallback is used, for TLS and REALITY
  // alike.
  std::string serverName = !sni.empty() ? sni : !host.empty() ? host : fallbackSNI;

  // Any other security value, the empty one included, writes neither "security" nor a settings
  // object.
  if (security == "tls") {
    Json tls = Json::object();
    tls["serverName"] = serverName;
    if (!fp.empty()) tls["fingerprint"] = fp;
    if (!alpn.empty()) tls["alpn"] = commaList(alpn);
    s["security"] = "tls";
    s["tlsSettings"] = std::move(tls);
  } else if (security == "reality") {
    Json reality = Json::object();
    reality["serverName"] = serverName;
    // The key is written even when the link has none, unlike the optional "shortId" and "spiderX".
    // The fingerprint also differs from the TLS branch: it falls back to "chrome" where TLS leaves
    // it out.
    reality["publicKey"] = queryValue(query, "pbk");
    reality["fingerprint"] = fp.empty() ? "chrome" : fp;
    if (auto sid = queryValue(query, "sid"); !sid.empty()) reality["shortId"] = sid;
    if (auto spx = queryValue(query, "spx"); !spx.empty()) reality["spiderX"] = spx;
    s["security"] = "reality";
    s["realitySettings"] = std::move(reality);
  }

  std::string path = queryValue(query, "path");
  if (network == "ws") {
    s["wsSettings"] = pathAndHost(path, host);
  } else if (network == "grpc") {
    s["grpcSettings"] = Json{{"serviceName", queryValue(query, "serviceName")}};
  } else if (network == "http") {
    // This transport does not use pathAndHost because its host is a list, so "a,b" becomes two
    // entries, and an empty path is left out, not replaced by "/".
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

}  // namespace tovrask
