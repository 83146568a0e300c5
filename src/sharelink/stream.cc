// "streamSettings" of VLESS, VMess, Trojan and Shadowsocks outbounds:
// transport and TLS.

#include "platform/text.h"
#include "sharelink/parsers.h"

namespace tovrask {

// The comparison is exact, so "raw", "WS" and an empty name become "tcp". The result is a literal
// and does not depend on the memory of `t`.
std::string_view normalizeTransport(std::string_view t) {
  if (t == "h2" || t == "http") return "http";
  for (std::string_view kept : {"ws", "grpc", "xhttp", "httpupgrade", "kcp", "quic"}) {
    if (t == kept) return kept;
  }
  return "tcp";
}

// Fills in just the fields of the chosen security and transport, so the rest must still be fresh
// from clear(). Views are stored as given: the text behind `p` has to be in the record's arena or
// constant.
void setStream(LinkRecord& r, std::string_view network, std::string_view security, const StreamParams& p,
               std::string_view fallbackSNI) {
  r.hasStream = true;
  r.network = network;
  // With no sni, a host of "a.example" wins over the fallback. This holds for grpc too, although
  // its host is not stored below.
  std::string_view serverName = !p.sni.empty() ? p.sni : !p.host.empty() ? p.host : fallbackSNI;
  if (security == "tls") {
    r.security = "tls";
    r.serverName = serverName;
    r.fingerprint = p.fp;
    r.alpn = p.alpn;
    // The core's own link parameters for checking the server without a CA.
    r.pins = p.pcs;
    r.verifyName = p.vcn;
    r.ech = p.ech;
  } else if (security == "reality") {
    r.security = "reality";
    r.serverName = serverName;
    r.publicKey = p.pbk;
    // emitStream writes a REALITY fingerprint unconditionally, so it needs a value; under TLS an
    // empty one is simply left out.
    r.fingerprint = p.fp.empty() ? std::string_view("chrome") : p.fp;
    r.shortId = p.sid;
    r.spiderX = p.spx;
  }
  if (network == "ws" || network == "httpupgrade" || network == "http") {
    r.path = p.path;
    r.host = p.host;
  } else if (network == "grpc") {
    r.serviceName = p.serviceName;
  } else if (network == "xhttp") {
    r.path = p.path;
    r.host = p.host;
    r.mode = p.mode;
  }
}

// One bad piece fails the whole list, and a list of nothing but empty pieces, such as ",", fails
// as well.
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
    // 32 bytes of SHA-256 are 64 hexadecimal digits. Colons are not counted, so the
    // colon-separated form of 95 characters passes too.
    if (digits != 64) return false;
    any = true;
  }
  return any;
}

void checkCoreTransport(const CoreTransport& t, LinkCheck* check) {
  if (!check) return;
  // normalizeTransport has merged "h2" and "http" into "http", so both are reported as "h2".
  if (t.network == "http") {
    check->removed = "h2";
  } else if (t.network == "quic") {
    check->removed = "quic";
  } else if (t.network == "kcp") {
    // The core refuses "header" and "seed" under kcpSettings; the node
    // would reach a server that expects them without them.
    if (!t.headerType.empty() && t.headerType != "none") {
      check->removed = "kcp header";
    } else if (!t.seed.empty()) {
      check->removed = "kcp seed";
    }
  }
  // A pin lets the link through, since it identifies the server in place of the certificate
  // checks.
  if (t.security == "tls" && t.insecure && t.pcs.empty()) check->insecure = true;
  // The core loads REALITY only over raw, grpc and xhttp; the networks here
  // are the parser's own names (normalizeTransport), never the provider's.
  if (t.security == "reality" && check->removed.empty() && t.network != "tcp" && t.network != "grpc" &&
      t.network != "xhttp") {
    // ws gives "reality over ws". http and quic do not get here, as `removed` is already set for
    // them and names the cause.
    check->unsupported = "reality over " + std::string(t.network);
    check->unsupportedMessage = "REALITY over " + std::string(t.network) + " is not supported by the core";
  }
}

namespace {

Status addXhttpExtra(LinkRecord& r, std::string_view given, std::string_view scheme, LinkCheck* check) {
  if (given.empty()) return {};
  // The fault makes linkSkipReason report "bad xhttp extra" rather than "unparsable link".
  auto fail = [&](const std::string& why) {
    if (check) check->fault = "bad xhttp extra";
    return err(std::string(scheme) + ": bad xhttp extra: " + why);
  };
  // jsonParse refuses deep nesting before a tree is built.
  auto extra = jsonParse(given);
  if (!extra) return fail(extra.error().message);
  if (!extra->is_object()) return fail(std::string("expected an object, got ") + extra->type_name());
  // Socket options for the download connection are not taken from the link. A "downloadSettings"
  // that is not an object stays as given.
  if (auto d = extra->find("downloadSettings"); d != extra->end() && d->is_object()) d->erase("sockopt");
  r.extra = std::move(*extra);
  return {};
}

}  // namespace

// Runs after setStream, whose network and security decide which query values are read here.
Status finishURLStream(LinkRecord& r, const ShareURL& url, std::string_view scheme, LinkCheck* check) {
  if (r.network == "xhttp") {
    if (auto st = addXhttpExtra(r, url.query("extra"), scheme, check); !st) return st;
  }
  std::string_view pcs = url.query("pcs");
  if (r.security == "tls" && !pcs.empty() && !validCertPins(pcs)) {
    return err(std::string(scheme) + ": bad pcs");
  }
  CoreTransport t;
  t.network = r.network;
  t.security = r.security;
  t.pcs = pcs;
  if (r.network == "kcp") {
    t.headerType = url.query("headerType");
    t.seed = url.query("seed");
  }
  // Both spellings of the flag count, and just under TLS; with other security the query's flag has
  // no effect.
  if (r.security == "tls") t.insecure = url.queryFlag("insecure") || url.queryFlag("allowInsecure");
  checkCoreTransport(t, check);
  return {};
}

}  // namespace tovrask
