// Subscription bodies: the share links that a fetched body carries, and the
// display name of a link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovrask {

// The share links of a body, in body order. The body is either a base64 text
// whose decoded form names a link scheme, or a plain list; either way one link
// a line, lines of any other kind dropped. Never fails.
std::vector<std::string> ParseSubscriptionBody(std::string_view body);

// True when "vless://", "vmess://", "trojan://" or "ss://" occurs anywhere.
bool hasSchemeAnywhere(std::string_view s);

// The unescaped text after the last "#", or "node-IDX" when there is none,
// it is empty or it does not unescape.
std::string linkName(std::string_view link, int64_t idx);

}  // namespace tovrask
