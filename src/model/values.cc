#include "model/values.h"

#include <charconv>

#include <re2/re2.h>

#include "platform/text.h"

namespace tovrask {

namespace {

bool allDigits(std::string_view s, bool hex) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  return true;
}

// from_chars over the whole text; false when anything is left over or the
// value does not fit.
template <class T>
bool readWhole(std::string_view s, int base, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

bool parseBool(std::string_view s) {
  std::string v = toLower(trimSpace(s));
  return v == "1" || v == "on" || v == "yes" || v == "true" || v == "enabled";
}

uint32_t parseUint32(std::string_view s, uint32_t def) {
  std::string_view t = trimSpace(s);
  int base = 10;
  if (t.starts_with("0x") || t.starts_with("0X")) {
    t.remove_prefix(2);
    base = 16;
  }
  // Checked first because from_chars would stop at a separator or take a sign.
  uint32_t v;
  if (!allDigits(t, base == 16) || !readWhole(t, base, v)) return def;
  return v;
}

int64_t parseInt(std::string_view s, int64_t def) {
  std::string_view t = trimSpace(s);
  std::string_view digits = t;
  if (t.starts_with('+')) {
    // from_chars takes "-" but not "+"; read the digits alone.
    t.remove_prefix(1);
    digits = t;
  } else if (t.starts_with('-')) {
    digits = t.substr(1);
  }
  int64_t v;
  if (!allDigits(digits, false) || !readWhole(t, 10, v)) return def;
  return v;
}

std::pair<std::string, std::string> splitTarget(std::string_view t) {
  std::string_view s = trimSpace(t);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return {std::string(s), ""};
  return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

const re2::RE2& macPattern() {
  static const re2::RE2 re("[0-9a-fA-F]{2}(?::[0-9a-fA-F]{2}){5}");
  return re;
}

bool isMAC(std::string_view s) { return re2::RE2::FullMatch(s, macPattern()); }

}  // namespace tovrask
