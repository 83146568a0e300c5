// One proxy node of a body format written as the share link that the link
// parser reads back into the node: every format's entries become links, so
// the cache, node identity, reconcile and the generator know one form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrask {

// A node as the formats describe it, in the link parser's terms. Empty text
// is "not given".
struct NodeSpec {
  std::string protocol;  // "vless", "vmess", "trojan", "shadowsocks", "hysteria2"
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string id;        // vless/vmess user id
  std::string password;  // trojan, shadowsocks, hysteria2 auth
  std::string flow;
  std::string encryption;  // vless; "none" when empty
  int64_t alterId = 0;
  std::string cipher;  // vmess security, shadowsocks method

  std::string security;  // "", "tls", "reality"
  std::string sni;
  std::string fingerprint;  // uTLS
  std::string pin;          // certificate SHA-256 (hex, colons allowed)
  std::vector<std::string> alpn;
  std::string publicKey, shortId, spiderX;  // reality
  std::string verifyName;                   // verifyPeerCertByName
  std::string ech;                          // echConfigList

  std::string network;  // "tcp" when empty
  std::string path, host, serviceName, mode;
  std::string extra;       // xhttp: compact JSON of the further settings
  std::string headerType;  // kcp
  std::string seed;        // kcp

  std::string plugin;  // shadowsocks: "v2ray-plugin;mode=websocket;..." as SIP002 writes it

  std::string hopPorts;      // hysteria2: "20000-40000" or "1000,2000-3000"
  std::string hopInterval;   // seconds: "30" or "15-30"
  std::string up, down;      // bandwidth as the provider gave it
  std::string obfsPassword;  // salamander
};

// The share link of `n`: vless://, vmess:// (base64 JSON), trojan://,
// ss:// (SIP002, base64url of method:password) or hysteria2://.
std::string nodeLink(const NodeSpec& n);

// Percent-encoding of everything but the unreserved characters.
std::string percentEncode(std::string_view s);

// A port of 1-65535 from decimal text (surrounding white space allowed).
std::optional<int64_t> portNumber(std::string_view text);

// Whether `host` can stand in a link's authority: a name (UTF-8 allowed)
// without the characters that end or split an authority, or an IPv6
// address.
bool linkableHost(std::string_view host);

// "30s", "1m", "1m30s", "2h" (a duration as Go writes it) as whole seconds;
// a bare number is seconds already. nullopt for anything else.
std::optional<int64_t> durationSeconds(std::string_view text);

// The ws path with the early-data length the core reads from it ("/p?ed=N").
std::string withEarlyData(std::string path, std::string_view maxEarlyData);

}  // namespace tovrask
