// Shadowsocks links: "ss://" and either the base64 of "method:password@host:port"
// or a user part (base64 or plain "method:password") before "@host:port",
// then optionally "?plugin=NAME;OPTION;..." (SIP002).

#include <algorithm>
#include <array>

#include "platform/text.h"
#include "sharelink/decimal.h"
#include "sharelink/outbound.h"
#include "sharelink/sharelink.h"
#include "sharelink/url.h"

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

// The value of the query's "plugin" pair, decoded as a query component.
// Read from the raw query: the plugin's options are separated by ";",
// which links also write unescaped, and a pair holding ";" is dropped by
// the general query reader.
std::string pluginValue(std::string_view rawQuery) {
  if (rawQuery.empty()) return "";
  for (const auto& pair : split(rawQuery, "&")) {
    std::string_view p = pair;
    if (!p.starts_with("plugin=")) continue;
    return percentDecode(p.substr(7), true).value_or("");
  }
  return "";
}

// v2ray-plugin's options as the core's transport: websocket (its only
// mode the core has), with TLS when "tls" is given. Its "mux" is not what
// the core's websocket speaks, and simple-obfs has no counterpart at all.
Result<Json> pluginStream(const std::string& plugin, const std::string& address, LinkCheck* check) {
  auto options = split(plugin, ";");
  const std::string& name = options.front();
  auto fault = [check](const char* kind, std::string message) {
    if (check) check->fault = kind;
    return err(std::move(message));
  };
  if (name == "obfs-local" || name == "simple-obfs" || name == "obfs") {
    return fault("ss plugin obfs", "ss: plugin " + quote(name) + " is not supported");
  }
  if (name != "v2ray-plugin" && name != "xray-plugin")
    return err("ss: plugin " + quote(name) + " is not supported");

  std::string mode = "websocket";
  bool tls = false;
  Query q;
  for (size_t i = 1; i < options.size(); ++i) {
    std::string_view opt = options[i];
    size_t eq = opt.find('=');
    std::string_view key = opt.substr(0, eq);
    std::string value(eq == std::string_view::npos ? std::string_view() : opt.substr(eq + 1));
    if (key == "tls") {
      tls = true;
    } else if (key == "mode") {
      mode = value;
    } else if (key == "host") {
      q["host"] = value;
    } else if (key == "path") {
      q["path"] = value;
    } else if (key == "mux" && value != "0" && value != "false") {
      return fault("ss plugin mux", "ss: plugin " + quote(name) + " with mux is not supported");
    }
  }
  if (mode == "quic") {
    if (check) check->removed = "quic";
  } else if (mode != "websocket") {
    return err("ss: plugin " + quote(name) + " mode " + quote(mode) + " is not supported");
  }
  return buildStream(mode == "quic" ? "quic" : "ws", tls ? "tls" : "", q, address);
}

}  // namespace

std::pair<std::string, int64_t> splitHostPort(std::string_view hp) {
  hp = hp.substr(0, hp.find('/'));
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {std::string(hp), 0};
  return {std::string(hp.substr(0, colon)), readDecimal(hp.substr(colon + 1)).value_or(0)};
}

Result<Json> parseSS(std::string_view uri, std::string_view tag, LinkCheck* check) {
  std::string_view body = uri;
  if (body.starts_with("ss://")) body.remove_prefix(5);
  body = body.substr(0, body.find('#'));
  std::string_view rawQuery;
  if (size_t q = body.find('?'); q != std::string_view::npos) {
    rawQuery = body.substr(q + 1);
    body = body.substr(0, q);
  }

  std::string userinfo;
  std::string hostPort;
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
    userinfo = decoded && decoded->find(':') != std::string::npos ? *decoded : std::string(userPart);
    hostPort = std::string(body.substr(at + 1));
  }

  size_t colon = userinfo.find(':');
  if (colon == std::string::npos) return err("ss: bad userinfo");
  std::string method = userinfo.substr(0, colon);
  std::string password = userinfo.substr(colon + 1);

  auto [host, port] = splitHostPort(hostPort);
  if (host.empty() || port == 0) return err("ss: bad host/port");
  if (std::find(ssCiphers.begin(), ssCiphers.end(), method) == ssCiphers.end()) {
    return err("ss: unsupported cipher " + quote(method));
  }

  Json stream;
  if (std::string plugin = pluginValue(rawQuery); !plugin.empty()) {
    auto s = pluginStream(plugin, host, check);
    if (!s) return std::unexpected(s.error());
    stream = std::move(*s);
  }

  Json server = Json::object();
  server["address"] = host;
  server["port"] = port;
  server["method"] = method;
  server["password"] = password;
  Json ob = serversOutbound(tag, "shadowsocks", std::move(server));
  if (!stream.is_null()) ob["streamSettings"] = std::move(stream);
  return ob;
}

}  // namespace tovrask
