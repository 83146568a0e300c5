// Subscription names become file names (/etc/xray/subs/NAME.json,
// /etc/xray/state/NAME.hwid), so a name that could leave those directories
// is refused before anything is fetched or written.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/error.h"

namespace tovrask {

// The longest name whose files (NAME.json, NAME.hwid) fit a file name of
// 255 bytes.
inline constexpr size_t kMaxSubName = 250;

// Fails for an empty name, "." and "..", a name holding "/" or a NUL, and
// one longer than kMaxSubName bytes.
Status checkSubName(std::string_view name);

}  // namespace tovrask
