/*
 * Checks the sign and digits by hand, then leaves the conversion and the range check to
 * std::from_chars.
 */
#include "sharelink/decimal.h"

#include <charconv>
#include <string>

namespace tovrask {

std::optional<int64_t> readDecimal(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative value fits.
  std::string text = negative ? "-" : "";
  // std::from_chars takes no leading plus, so "+42" is passed on as "42".
  text += digits;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits beyond the 64-bit range end here as nullopt, not clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace tovrask
