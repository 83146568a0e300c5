// Subscription names become file names (/etc/xray/subs/NAME.json,
// /etc/xray/state/NAME.hwid), so a name that could leave those directories
// is refused before anything is fetched or written.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace tovrask {

// Fails for an empty name, "." and "..", and a name holding "/" or a NUL.
Status checkSubName(std::string_view name);

}  // namespace tovrask
