// Shadowsocks links: "ss://" and either the base64 of "method:password@host:port"
// or a user part (base64 or plain "method:password") before "@host:port",
// then optionally "?plugin=NAME;OPTION;..." (SIP002).

#include <algorithm>
#include <array>

#include "platform/text.h"
#include "sharelink/decimal.h"
#include "sharelink/parsers.h"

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
std::string_view pluginValue(std::string_view rawQuery, TextArena& text) {
  for (size_t from = 0; from <= rawQuery.size() && !rawQuery.empty();) {
    size_t amp = rawQuery.find('&', from);
    std::string_view p = rawQuery.substr(from, amp == std::string_view::npos ? amp : amp - from);
    from = amp == std::string_view::npos ? rawQuery.size() + 1 : amp + 1;
    if (!p.starts_with("plugin=")) continue;
    return percentDecode(p.substr(7), true, text).value_or("");
  }
  return "";
}

// v2ray-plugin's options as the core's transport: websocket (its only
// mode the core has), with TLS when "tls" is given. Its "mux" is not what
// the core's websocket speaks, and simple-obfs has no counterpart at all.
Status pluginStream(std::string_view plugin, LinkRecord& r, LinkCheck* check) {
  size_t semi = plugin.find(';');
  std::string_view name = plugin.substr(0, semi);
  std::string_view options = semi == std::string_view::npos ? std::string_view() : plugin.substr(semi + 1);
  auto fault = [check](const char* kind, std::string message) {
    if (check) check->fault = kind;
    return err(std::move(message));
  };
  if (name == "obfs-local" || name == "simple-obfs" || name == "obfs") {
    return fault("ss plugin obfs", "ss: plugin " + quote(name) + " is not supported");
  }
  if (name != "v2ray-plugin" && name != "xray-plugin")
    return err("ss: plugin " + quote(name) + " is not supported");

  std::string_view mode = "websocket";
  bool tls = false;
  StreamParams p;
  for (size_t from = 0; semi != std::string_view::npos && from <= options.size();) {
    size_t next = options.find(';', from);
    std::string_view opt = options.substr(from, next == std::string_view::npos ? next : next - from);
    from = next == std::string_view::npos ? options.size() + 1 : next + 1;
    size_t eq = opt.find('=');
    std::string_view key = opt.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : opt.substr(eq + 1);
    if (key == "tls") {
      tls = true;
    } else if (key == "mode") {
      mode = value;
    } else if (key == "host") {
      p.host = value;
    } else if (key == "path") {
      p.path = value;
    } else if (key == "mux" && value != "0" && value != "false") {
      return fault("ss plugin mux", "ss: plugin " + quote(name) + " with mux is not supported");
    }
  }
  if (mode == "quic") {
    if (check) check->removed = "quic";
  } else if (mode != "websocket") {
    return err("ss: plugin " + quote(name) + " mode " + quote(mode) + " is not supported");
  }
  setStream(r, mode == "quic" ? "quic" : "ws", tls ? "tls" : "", p, r.address);
  return {};
}

}  // namespace

std::pair<std::string_view, int64_t> splitHostPort(std::string_view hp) {
  hp = hp.substr(0, hp.find('/'));
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {hp, 0};
  return {hp.substr(0, colon), readDecimal(hp.substr(colon + 1)).value_or(0)};
}

Status parseSS(std::string_view link, LinkRecord& r, LinkCheck* check) {
  r.protocol = LinkProtocol::Shadowsocks;
  r.hasStream = false;
  std::string_view body = link;
  if (body.starts_with("ss://")) body.remove_prefix(5);
  body = body.substr(0, body.find('#'));
  std::string_view rawQuery;
  if (size_t q = body.find('?'); q != std::string_view::npos) {
    rawQuery = body.substr(q + 1);
    body = body.substr(0, q);
  }

  std::string_view userinfo;
  std::string_view hostPort;
  size_t at = body.rfind('@');
  if (at == std::string_view::npos) {
    auto decoded = b64decode(body, r.text);
    if (!decoded) return err("ss: base64 decode failed");
    size_t dat = decoded->rfind('@');
    if (dat == std::string_view::npos) return err("ss: no @ in decoded");
    userinfo = decoded->substr(0, dat);
    hostPort = decoded->substr(dat + 1);
  } else {
    std::string_view userPart = body.substr(0, at);
    auto decoded = b64decode(userPart, r.text);
    userinfo = decoded && decoded->find(':') != std::string_view::npos ? *decoded : userPart;
    hostPort = body.substr(at + 1);
  }

  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return err("ss: bad userinfo");
  r.method = userinfo.substr(0, colon);
  r.id = userinfo.substr(colon + 1);

  auto [host, port] = splitHostPort(hostPort);
  if (host.empty() || port == 0) return err("ss: bad host/port");
  r.address = host;
  r.port = port;
  if (std::find(ssCiphers.begin(), ssCiphers.end(), r.method) == ssCiphers.end()) {
    return err("ss: unsupported cipher " + quote(r.method));
  }

  if (std::string_view plugin = pluginValue(rawQuery, r.text); !plugin.empty()) {
    return pluginStream(plugin, r, check);
  }
  return {};
}

}  // namespace tovrask
