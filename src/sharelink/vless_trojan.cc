// VLESS and Trojan links: both are URLs whose user part is the credential.

#include "platform/text.h"
#include "sharelink/decimal.h"
#include "sharelink/outbound.h"
#include "sharelink/sharelink.h"
#include "sharelink/url.h"

namespace tovrask {

namespace {

struct Endpoint {
  ShareURL url;
  int64_t port = 0;
};

// The URL with a host and a numeric port, or "SCHEME: bad host/port".
Result<Endpoint> parseEndpoint(std::string_view uri, std::string_view scheme) {
  // A Trojan link's user part is its password.
  auto url = parseShareURL(uri, scheme == "trojan");
  if (!url) return std::unexpected(url.error());
  auto port = readDecimal(url->port);
  if (url->host.empty() || !port) return err(std::string(scheme) + ": bad host/port");
  return Endpoint{std::move(*url), *port};
}

// The core's VLESS encryption ("mlkem768x25519plus.MODE.RTT. ...", core
// 25.8 and later) passes through. Any other value reads as "none", as links
// always did: the core refuses every other text, and old links carry words
// such as "auto" that meant none.
std::string vlessEncryption(std::string_view e) {
  if (!e.starts_with("mlkem768x25519plus.")) return "none";  // nearly every link: no split
  auto pieces = split(e, ".");
  if (pieces.size() < 4) return "none";
  if (pieces[1] != "native" && pieces[1] != "xorpub" && pieces[1] != "random") return "none";
  if (pieces[2] != "1rtt" && pieces[2] != "0rtt") return "none";
  return std::string(e);
}

// buildStream and what finishURLStream adds or refuses.
Result<Json> urlStream(const ShareURL& u, const std::string& security, std::string_view scheme,
                       LinkCheck* check) {
  std::string network = normalizeTransport(queryView(u.query, "type"));
  Json stream = buildStream(network, security, u.query, u.host);
  if (auto st = finishURLStream(stream, network, security, u.query, scheme, check); !st) {
    return std::unexpected(st.error());
  }
  return stream;
}

}  // namespace

Result<Json> parseVLESS(std::string_view uri, std::string_view tag, LinkCheck* check) {
  auto ep = parseEndpoint(uri, "vless");
  if (!ep) return std::unexpected(ep.error());
  const ShareURL& u = ep->url;
  if (u.user.empty()) return err("vless: missing uuid");

  Json user = Json::object();
  user["id"] = u.user;
  user["encryption"] = vlessEncryption(queryView(u.query, "encryption"));
  if (auto flow = queryValue(u.query, "flow"); !flow.empty()) user["flow"] = flow;

  auto stream = urlStream(u, queryValue(u.query, "security"), "vless", check);
  if (!stream) return std::unexpected(stream.error());
  Json ob = vnextOutbound(tag, "vless", u.host, ep->port, std::move(user));
  ob["streamSettings"] = std::move(*stream);
  return ob;
}

Result<Json> parseTrojan(std::string_view uri, std::string_view tag, LinkCheck* check) {
  auto ep = parseEndpoint(uri, "trojan");
  if (!ep) return std::unexpected(ep.error());
  const ShareURL& u = ep->url;

  Json server = Json::object();
  server["address"] = u.host;
  server["port"] = ep->port;
  server["password"] = u.user;

  std::string security = queryValue(u.query, "security");
  if (security.empty()) security = "tls";
  auto stream = urlStream(u, security, "trojan", check);
  if (!stream) return std::unexpected(stream.error());
  Json ob = serversOutbound(tag, "trojan", std::move(server));
  ob["streamSettings"] = std::move(*stream);
  return ob;
}

}  // namespace tovrask
