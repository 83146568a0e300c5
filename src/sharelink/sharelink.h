// Share links (vless://, vmess://, trojan://, ss://) into xray outbound objects.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/json.h"

namespace tovrask {

// A fresh outbound object with "tag" = tag, or the exact parse error.
Result<Json> ParseShareLink(std::string_view uri, std::string_view tag);

Result<Json> parseVLESS(std::string_view uri, std::string_view tag);
Result<Json> parseVMess(std::string_view uri, std::string_view tag);
Result<Json> parseTrojan(std::string_view uri, std::string_view tag);
Result<Json> parseSS(std::string_view uri, std::string_view tag);

// Standard then URL-safe alphabet, each padded then unpadded; line breaks are
// skipped. nullopt when all four fail.
std::optional<std::string> b64decode(std::string_view s);

// Shadowsocks host/port: path dropped, split at the last ":", port 0 when absent or bad.
std::pair<std::string, int64_t> splitHostPort(std::string_view hp);

using Query = std::map<std::string, std::string>;  // first value of each key

std::string normalizeTransport(std::string_view t);
Json buildStream(const std::string& network, const std::string& security, const Query& query,
                 const std::string& fallbackSNI);

}  // namespace tovrask
