// Numbers inside share links, read strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovrask {

// A signed decimal integer in the 64-bit range: an optional "+" or "-" and
// digits, nothing else (no white space, no other base). nullopt otherwise.
std::optional<int64_t> readDecimal(std::string_view s);

}  // namespace tovrask
