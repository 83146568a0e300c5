// The "Subscription-Userinfo" response header: traffic used and allowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "subscription/cache.h"

namespace tovrask {

// Parses "upload=1; download=2; total=10; expire=99" (keys in any letter
// case, signed decimal values). None when the header is blank or names no
// known key. `now` becomes FetchedAt.
std::optional<SubUserinfo> subParseUserinfo(std::string_view header, int64_t now);

// Total - (Upload + Download) when Total > 0 and that is positive, else 0. A
// sum or difference outside the 64-bit range gives 0.
int64_t subRemaining(int64_t upload, int64_t download, int64_t total);

}  // namespace tovrask
