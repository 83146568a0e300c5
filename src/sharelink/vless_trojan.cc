// VLESS and Trojan links: both are URLs whose user part is the credential.

#include "platform/text.h"
#include "sharelink/decimal.h"
#include "sharelink/parsers.h"

namespace tovrask {

namespace {

// The URL with a host and a numeric port, or "SCHEME: bad host/port".
Status parseEndpoint(std::string_view link, LinkRecord& r, std::string_view scheme, ShareURL& url) {
  // A Trojan link's user part is its password.
  if (auto st = parseShareURL(link, r.text, url, scheme == "trojan"); !st) return st;
  auto port = readDecimal(url.port);
  if (url.host.empty() || !port) return err(std::string(scheme) + ": bad host/port");
  r.address = url.host;
  r.port = *port;
  return {};
}

// The core's VLESS encryption ("mlkem768x25519plus.MODE.RTT. ...", core
// 25.8 and later) passes through. Any other value reads as "none", as links
// always did: the core refuses every other text, and old links carry words
// such as "auto" that meant none.
std::string_view vlessEncryption(std::string_view e) {
  if (!e.starts_with("mlkem768x25519plus.")) return "none";  // nearly every link: no split
  auto pieces = split(e, ".");
  if (pieces.size() < 4) return "none";
  if (pieces[1] != "native" && pieces[1] != "xorpub" && pieces[1] != "random") return "none";
  if (pieces[2] != "1rtt" && pieces[2] != "0rtt") return "none";
  return e;
}

// The stream of the link's query, then what finishURLStream adds or refuses.
Status urlStream(LinkRecord& r, const ShareURL& u, std::string_view security, std::string_view scheme,
                 LinkCheck* check) {
  std::string_view network = normalizeTransport(u.query("type"));
  StreamParams p;
  p.sni = u.query("sni");
  p.host = u.query("host");
  p.fp = u.query("fp");
  if (security == "tls") {
    p.alpn = u.query("alpn");
    p.pcs = u.query("pcs");
    p.vcn = u.query("vcn");
    p.ech = u.query("ech");
  } else if (security == "reality") {
    p.pbk = u.query("pbk");
    p.sid = u.query("sid");
    p.spx = u.query("spx");
  }
  if (network == "grpc") {
    p.serviceName = u.query("serviceName");
  } else {
    p.path = u.query("path");
    p.mode = u.query("mode");
  }
  setStream(r, network, security, p, u.host);
  return finishURLStream(r, u, scheme, check);
}

}  // namespace

Status parseVLESS(std::string_view link, LinkRecord& r, LinkCheck* check) {
  r.protocol = LinkProtocol::VLESS;
  ShareURL url;
  if (auto st = parseEndpoint(link, r, "vless", url); !st) return st;
  if (url.user.empty()) return err("vless: missing uuid");
  r.id = url.user;
  r.encryption = vlessEncryption(url.query("encryption"));
  r.flow = url.query("flow");
  if (auto st = urlStream(r, url, url.query("security"), "vless", check); !st) return st;
  // The flows the core knows; with any other it refuses the whole document.
  if (check && check->unsupported.empty() && !r.flow.empty() && r.flow != "xtls-rprx-vision" &&
      r.flow != "xtls-rprx-vision-udp443") {
    check->unsupported = "unsupported flow";
    check->unsupportedMessage = "flow " + quote(r.flow) + " is not supported by the core";
  }
  return {};
}

Status parseTrojan(std::string_view link, LinkRecord& r, LinkCheck* check) {
  r.protocol = LinkProtocol::Trojan;
  ShareURL url;
  if (auto st = parseEndpoint(link, r, "trojan", url); !st) return st;
  r.id = url.user;
  std::string_view security = url.query("security");
  if (security.empty()) security = "tls";
  return urlStream(r, url, security, "trojan", check);
}

}  // namespace tovrask
