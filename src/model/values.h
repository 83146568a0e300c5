// Value parsers for option text, the target splitter and the MAC pattern.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace re2 {
class RE2;
}

namespace tovrask {

// True for exactly "1", "on", "yes", "true", "enabled" (trimmed, lower-cased).
bool parseBool(std::string_view s);

// Decimal, or hexadecimal after "0x"/"0X"; `def` for anything else.
uint32_t parseUint32(std::string_view s, uint32_t def);

// Signed decimal with an optional sign, in the 64-bit range; `def` otherwise.
int64_t parseInt(std::string_view s, int64_t def);

// "kind:name" split at the first colon after trimming; a bare word is a kind
// with an empty name.
std::pair<std::string, std::string> splitTarget(std::string_view t);

// Six colon-separated pairs of hex digits, whole string. Compiled once.
const re2::RE2& macPattern();
bool isMAC(std::string_view s);

}  // namespace tovrask
