// Node identity: what a subscription provider cannot change without pointing
// the node at another server or account. The name, the position in the list
// and settings such as the TLS fingerprint or the Shadowsocks method are not
// part of it, so a node keeps its identity across fetches that change them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "sharelink/record.h"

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

// The same fields of a parsed link: what extractIdentity reads of the
// link's outbound.
NodeIdentity extractIdentity(const LinkRecord& rec);

// 16 lower-case hexadecimal characters: the first 8 bytes of the SHA-256 of
// "proto|addr|port|id|net|sec|sni|path".
std::string Fingerprint(const Json& ob);
// The same of a parsed link, as the number fingerprintKey reads from that
// text; no text of it is made.
uint64_t fingerprintKeyOf(const LinkRecord& rec);

// A fingerprint as the 64-bit number its 16 lower-case hexadecimal digits
// spell, and back. Lists of tens of thousands of nodes compare and keep
// fingerprints as these numbers (as text they cost megabytes); text of any
// other form (a damaged file) has no key.
std::optional<uint64_t> fingerprintKey(std::string_view fp);
std::string fingerprintText(uint64_t key);

// One pass of the link parser over a fetched list: the fingerprint key of
// every link that can become a node, and for every other link its index and
// why not (linkSkipReason's texts), in list order. Each CPU takes a run of
// the links: parsing is most of an update's time.
struct IdentifiedLinks {
  std::vector<uint64_t> keys;                            // one per link; 0 where rejected
  std::vector<std::pair<size_t, std::string>> rejected;  // (index, reason)
};
IdentifiedLinks identifyLinks(const std::vector<std::string>& links);

// An integer as itself, a float truncated toward zero, decimal text as its
// value; anything else (other text, out of range, other types) 0.
int64_t toInt(const Json& v);

}  // namespace tovrask
