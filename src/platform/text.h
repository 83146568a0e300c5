// Text helpers shared by every area: Unicode-aware trimming and lower-casing,
// and the double-quoted literal used in messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrask {

// Removes leading and trailing white space in the Unicode sense (ASCII space,
// \t \n \v \f \r, U+0085, U+00A0 and the space separators).
std::string_view trimSpace(std::string_view s);

// Unicode lower-casing; bytes that are not valid UTF-8 are kept as they are.
std::string toLower(std::string_view s);

// A double-quoted literal with backslash escapes for the quote, the backslash
// and non-printable characters (the message form of a name).
std::string quote(std::string_view s);

// Splits at every occurrence of sep; empty pieces are kept.
std::vector<std::string> split(std::string_view s, std::string_view sep);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len to
// the bytes used. Invalid input gives -1 with len 1.
int decodeRune(std::string_view s, size_t i, size_t& len);
void appendRune(std::string& out, int cp);

// Length of the well-formed UTF-8 sequence at p (n > 0 bytes left, p[0] >=
// 0x80), or 0 when it is not well-formed; then *bad is the length of its
// longest valid prefix (at least 1), which becomes one U+FFFD.
inline size_t utf8Sequence(const unsigned char* p, size_t n, size_t* bad) {
  unsigned char c = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  size_t i = 1;
  if (i < n && p[i] >= lo && p[i] <= hi) {
    for (++i; i < len && i < n && p[i] >= 0x80 && p[i] <= 0xBF; ++i) {
    }
  }
  if (i == len) return len;
  *bad = i;
  return 0;
}

}  // namespace tovrask
