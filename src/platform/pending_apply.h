// The marker of an apply that waits for confirmation, paths::kPendingApply:
// "N\nDEADLINE\n", the window in seconds and its deadline in Unix seconds,
// both decimal. The apply writes it; the rollback timer and the status
// report read the deadline back, and everyone else asks `tovrask status`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrask {

std::string pendingApplyText(int64_t seconds, int64_t deadline);
// The deadline (second line), or nothing when the text holds none.
std::optional<int64_t> pendingApplyDeadline(std::string_view text);

}  // namespace tovrask
