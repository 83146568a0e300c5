// Byte sequences for every way UTF-8 in a string can be well-formed,
// overlong, a surrogate, out of range, stray or cut short: the JSON writer
// and the cache reader are both checked against them.
#pragma once

#include <string>
#include <vector>

namespace tovrask {

inline const std::vector<std::string>& utf8Cases() {
  static const std::vector<std::string> cases = {
      // Well-formed, at the edges of each length.
      "\x7f", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf",
      "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf",
      // Overlong, surrogates, out of range, never-valid bytes.
      "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf",
      "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8", "\xfe\xff",
      // Stray continuation bytes and sequences cut short by what follows
      // (\x61 is "a", \x62 "b", \x41 "A").
      "\x80", "a\xbf", "a\xbf\x62", "\xe2\x82", "\xe2\x82\x61", "\xe2\x82\xe2\x82\xac", "\xf0\x9f\x98",
      "\xf0\x9f\x98\x41", "\xf0\x9f\x98\x80\x80", "\xc3", "x\xc3", "\xc3\xc3\xa9", "\xe2<", "\xf0\x9f\"",
      "\xed\xa0"};
  return cases;
}

}  // namespace tovrask
