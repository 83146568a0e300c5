/*
 * Writes the two-line marker text and reads its second line back, leaving the first unchecked.
 */
#include "platform/pending_apply.h"

#include <charconv>

namespace tovrask {

std::string pendingApplyText(int64_t seconds, int64_t deadline) {
  return std::to_string(seconds) + "\n" + std::to_string(deadline) + "\n";
}

std::optional<int64_t> pendingApplyDeadline(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(nl + 1);
  line = line.substr(0, line.find('\n'));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  // The whole line must be the number: an empty line, "12x" or an overflowing value gives nothing.
  if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return v;
}

}  // namespace tovrask
