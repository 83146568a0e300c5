// A share link as a compact record: the fields that the outbound, the
// fingerprint and the reports are made of, as views into text the record
// owns. A subscription update reads tens of thousands of links; a JSON tree
// per link cost some 60 allocations (map nodes, values, strings) where the
// record costs one block of text, none when it is reused for the next link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace tovrask {

// Text that stays where it was put until clear(): views of it survive
// later additions. One block holds a link's text; a block of its own is
// added only when that one is full, and clear() keeps one block large
// enough for what the last use needed.
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  TextArena(TextArena&&) noexcept = default;
  TextArena& operator=(TextArena&&) noexcept = default;

  // At least `bytes` free in the current block: one allocation for a
  // parse whose size is known.
  void reserve(size_t bytes);
  // `n` bytes that stay where they are.
  char* allocate(size_t n);
  std::string_view put(std::string_view s);
  // `a` then `b`, as one piece of text.
  std::string_view join(std::string_view a, std::string_view b, std::string_view c = {});
  // Forgets the text and keeps the memory.
  void clear();

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };
  Block block_;
  size_t used_ = 0;
  size_t needed_ = 0;  // bytes taken since clear(), for the next block's size
  std::vector<Block> full_;
};

enum class LinkProtocol : uint8_t { VLESS, VMess, Trojan, Shadowsocks, Hysteria };

// The outbound's "protocol": "vless", "vmess", "trojan", "shadowsocks",
// "hysteria".
std::string_view linkProtocolName(LinkProtocol p);

// What a share link says, as its outbound writes it. Every view is of
// `text` (or a constant), so a record does not depend on the link it was
// read from; it moves but is not copied.
struct LinkRecord {
  LinkProtocol protocol = LinkProtocol::VLESS;
  std::string_view address;
  int64_t port = 0;
  // VLESS and VMess: the user id; Trojan and Shadowsocks: the password;
  // Hysteria: the auth (a "user:pass" user part with its colon).
  std::string_view id;
  std::string_view encryption, flow;  // VLESS
  int64_t alterId = 0;                // VMess
  std::string_view userSecurity;      // VMess "security"
  std::string_view method;            // Shadowsocks

  // streamSettings; a Shadowsocks link without a plugin has none.
  bool hasStream = true;
  std::string_view network;   // "tcp", "ws", "grpc", "http", "xhttp", ...
  std::string_view security;  // "tls", "reality" or empty
  // tlsSettings or realitySettings
  std::string_view serverName, fingerprint, alpn, pins, verifyName, ech;
  std::string_view publicKey, shortId, spiderX;
  // the transport's settings, as the link gave them (no defaults)
  std::string_view path, host, serviceName, mode;
  Json extra;  // xhttp "extra": null or an object
  // Hysteria's finalmask
  std::string_view obfsPassword;  // salamander, when not empty
  std::string_view hopPorts, hopInterval, brutalUp, brutalDown;

  TextArena text;

  LinkRecord() = default;
  LinkRecord(LinkRecord&&) noexcept = default;
  LinkRecord& operator=(LinkRecord&&) noexcept = default;

  // Back to a fresh record, keeping the memory of its text.
  void clear();

  // The transport's path as the outbound writes it ("/" for ws, xhttp and
  // httpupgrade when the link gives none; grpc's service name), empty for
  // the other transports: what a node's identity takes of the transport.
  std::string_view identityPath() const;

  // The outbound object with "tag" = tag.
  Json outbound(std::string_view tag) const;

  // The text jsonDump gives for the values of "protocol", "settings" and
  // "streamSettings" of the outbound, with streamSettings.sockopt.mark =
  // `mark` and, when `dialerProxy` is not empty, sockopt.dialerProxy (a
  // Shadowsocks link without a plugin gets a streamSettings of that alone),
  // appended to `out` one after another; `ends` receives where each ends.
  // Not for a record with an xhttp extra, whose download connection the
  // generator marks in the tree.
  void appendMemberTexts(int mark, std::string_view dialerProxy, std::string& out, size_t ends[3]) const;
};

}  // namespace tovrask
