#pragma once

#include <cstdint>
#include <ctime>

namespace tovrask {

// The current Unix time; pure code receives it as a value.
inline int64_t nowUnix() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace tovrask
