// Subscription bodies: the share links that a fetched body carries, what
// was skipped and why, and the display name of a link.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "subscription/cache.h"

namespace tovrask {

// The formats a body is told apart as (the cache's "format").
inline constexpr std::string_view kFormatLinks = "links";
inline constexpr std::string_view kFormatClash = "clash";
inline constexpr std::string_view kFormatSingBox = "sing-box";
inline constexpr std::string_view kFormatSip008 = "sip008";
inline constexpr std::string_view kFormatCoreJson = "core-json";
inline constexpr std::string_view kFormatHtml = "html";
inline constexpr std::string_view kFormatEmpty = "empty";

// What a body holds: one share link per node, in body order, and a count
// per reason for every entry that gave none.
struct SubBody {
  std::string format;
  std::string note;  // why a body of this format has no nodes, for the update line
  std::vector<std::string> links;
  // The fingerprint key of each link (fingerprintKey), once the links that
  // cannot become nodes are dropped; empty before.
  std::vector<uint64_t> keys;
  std::map<std::string, int64_t> skipped;  // reason -> entries; keys in byte order
  int64_t ignored = 0;                     // entries that are not proxies (groups, direct, dns, ...)
  std::optional<SubUserinfo> usage;        // figures the body itself carries (SIP008)

  // Counts one entry under `reason`, one of the fixed texts.
  void skip(std::string_view reason);
  // Counts one entry under PREFIX + VALUE ("unsupported type " + "tuic"):
  // VALUE is the provider's, so it is cut to 24 bytes of [a-z0-9._+-]
  // (others become "?"), and past 32 distinct reasons it is "other".
  void skip(std::string_view prefix, std::string_view value);
};

// Reads a body in the first format of these that it is (white space and a
// UTF-8 byte order mark around it removed): JSON (SIP008, sing-box, core
// JSON, a Clash profile written as JSON), base64 of a link list or of JSON
// or a Clash profile, a Clash profile, an HTML page (no nodes), a plain list
// of links. Errors are the text after "unreadable body: ": a body that is
// JSON or a Clash profile but cannot be read as one.
Result<SubBody> ReadSubscriptionBody(std::string_view body);

// The share links of a link list, in body order: the base64 of a list whose
// decoded form names a link scheme, or a plain list; one link a line, lines
// of any other kind dropped. Never fails.
std::vector<std::string> ParseSubscriptionBody(std::string_view body);

// True when a link scheme the program reads ("vless://", "vmess://",
// "trojan://", "ss://", "hysteria2://", "hy2://": kLinkSchemes) occurs
// anywhere.
bool hasSchemeAnywhere(std::string_view s);

// The unescaped text after the last "#", or "node-IDX" when there is none,
// it is empty or it does not unescape.
std::string linkName(std::string_view link, int64_t idx);

}  // namespace tovrask
