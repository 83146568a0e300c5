// VLESS and Trojan links: both are URLs whose user part is the credential.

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
  auto url = parseShareURL(uri);
  if (!url) return std::unexpected(url.error());
  auto port = readDecimal(url->port);
  if (url->host.empty() || !port) return err(std::string(scheme) + ": bad host/port");
  // The URL is moved, not copied; its port text was read before this.
  return Endpoint{std::move(*url), *port};
}

}  // namespace

// Builds the outbound from the link: the user name becomes the id, and the query supplies the
// optional flow and the stream settings. A link that does not parse, or has no usable host and
// port, fails before any JSON is built.
Result<Json> parseVLESS(std::string_view uri, std::string_view tag) {
  auto ep = parseEndpoint(uri, "vless");
  if (!ep) return std::unexpected(ep.error());
  const ShareURL& u = ep->url;
  // Covers a link without "@" as well as one with nothing before it, as the user name is empty
  // either way.
  if (u.user.empty()) return err("vless: missing uuid");

  Json user = Json::object();
  user["id"] = u.user;
  user["encryption"] = "none";
  if (auto flow = queryValue(u.query, "flow"); !flow.empty()) user["flow"] = flow;

  Json ob = vnextOutbound(tag, "vless", u.host, ep->port, std::move(user));
  ob["streamSettings"] = buildStream(normalizeTransport(queryValue(u.query, "type")),
                                     queryValue(u.query, "security"), u.query, u.host);
  return ob;
}

// Takes the same steps as parseVLESS, but the user name becomes the server's password.
Result<Json> parseTrojan(std::string_view uri, std::string_view tag) {
  auto ep = parseEndpoint(uri, "trojan");
  if (!ep) return std::unexpected(ep.error());
  const ShareURL& u = ep->url;

  Json server = Json::object();
  server["address"] = u.host;
  server["port"] = ep->port;
  server["password"] = u.user;

  std::string security = queryValue(u.query, "security");
  // An absent key and "security=" both arrive empty and become "tls", while "security=none" keeps
  // its value. parseVLESS has no such default and hands the empty value on.
  if (security.empty()) security = "tls";
  Json ob = serversOutbound(tag, "trojan", std::move(server));
  ob["streamSettings"] =
      buildStream(normalizeTransport(queryValue(u.query, "type")), security, u.query, u.host);
  return ob;
}

}  // namespace tovrask
