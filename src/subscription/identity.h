// Node identity: what a subscription provider cannot change without pointing
// the node at another server or account. The name, the position in the list
// and settings such as the TLS fingerprint or the Shadowsocks method are not
// part of it, so a node keeps its identity across fetches that change them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json.h"

namespace tovrask {

struct NodeIdentity {
  std::string addr;
  int64_t port = 0;
  std::string id;  // user id, the password of a "servers" object, or hysteria's auth
  std::string net;
  std::string sec;
  std::string sni;
  std::string path;  // transport path or gRPC service name

  bool operator==(const NodeIdentity&) const = default;
};

// Reads the identity fields of an outbound object made by ParseShareLink; a
// missing or mistyped field reads as empty text or 0. The server is that of
// "settings" ("address", "port": hysteria), replaced by the first of
// "vnext", then by the first of "servers"; the account is the user id of
// "vnext", replaced by the password of "servers", then by
// streamSettings.hysteriaSettings.auth.
NodeIdentity extractIdentity(const Json& ob);

// 16 lower-case hexadecimal characters: the first 8 bytes of the SHA-256 of
// "proto|addr|port|id|net|sec|sni|path".
std::string Fingerprint(const Json& ob);

// An integer as itself, a float truncated toward zero, decimal text as its
// value; anything else (other text, out of range, other types) 0.
int64_t toInt(const Json& v);

}  // namespace tovrask
