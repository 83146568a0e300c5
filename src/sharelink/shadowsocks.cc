// Shadowsocks links: "ss://" and either the base64 of "method:password@host:port"
// or a user part (base64 or plain "method:password") before "@host:port".

#include <algorithm>
#include <array>

#include "platform/text.h"
#include "sharelink/decimal.h"
#include "sharelink/outbound.h"
#include "sharelink/sharelink.h"

namespace tovrask {

namespace {

// Matched exactly: a cipher in another case is a different, unsupported name.
constexpr std::array<std::string_view, 7> ssCiphers = {
    "aes-128-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305",
};

}  // namespace

// The path is cut first, so "host:8388/x" gives "host" and 8388. Splitting at the last colon
// leaves the colons of a bracketed IPv6 host alone, and the brackets stay in the result.
std::pair<std::string, int64_t> splitHostPort(std::string_view hp) {
  hp = hp.substr(0, hp.find('/'));
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {std::string(hp), 0};
  return {std::string(hp.substr(0, colon)), readDecimal(hp.substr(colon + 1)).value_or(0)};
}

Result<Json> parseSS(std::string_view uri, std::string_view tag) {
  std::string_view body = uri;
  if (body.starts_with("ss://")) body.remove_prefix(5);
  // Fragment and query go before the search for "@": in a link ending in "#me@home" the last "@"
  // would otherwise be the one in the name.
  body = body.substr(0, body.find('#'));
  body = body.substr(0, body.find('?'));

  std::string userinfo;
  std::string hostPort;
  // The last "@" is taken, since a plain password may itself contain one.
  size_t at = body.rfind('@');
  if (at == std::string_view::npos) {
    auto decoded = b64decode(body);
    if (!decoded) return err("ss: base64 decode failed");
    size_t dat = decoded->rfind('@');
    if (dat == std::string::npos) return err("ss: no @ in decoded");
    userinfo = decoded->substr(0, dat);
    hostPort = decoded->substr(dat + 1);
  } else {
    std::string_view userPart = body.substr(0, at);
    auto decoded = b64decode(userPart);
    // A plain "method:password" never decodes, because ":" is in neither base64 alphabet, so it is
    // used as written. Text that happens to decode but yields no colon is also kept as written,
    // and then fails the userinfo check below.
    userinfo = decoded && decoded->find(':') != std::string::npos ? *decoded : std::string(userPart);
    hostPort = std::string(body.substr(at + 1));
  }

  // Split at the first colon, so the password may hold more of them: "aes-128-gcm:a:b" gives the
  // password "a:b".
  size_t colon = userinfo.find(':');
  if (colon == std::string::npos) return err("ss: bad userinfo");
  std::string method = userinfo.substr(0, colon);
  std::string password = userinfo.substr(colon + 1);

  auto [host, port] = splitHostPort(hostPort);
  // Port 0 stands for both a missing and an unreadable port, so either one is rejected here.
  if (host.empty() || port == 0) return err("ss: bad host/port");
  if (std::find(ssCiphers.begin(), ssCiphers.end(), method) == ssCiphers.end()) {
    return err("ss: unsupported cipher " + quote(method));
  }

  Json server = Json::object();
  server["address"] = host;
  server["port"] = port;
  server["method"] = method;
  server["password"] = password;
  return serversOutbound(tag, "shadowsocks", std::move(server));
}

}  // namespace tovrask
