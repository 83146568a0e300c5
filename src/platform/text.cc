/*
 * Decodes, rewrites and cuts UTF-8 text held in plain byte strings. toLower and quote read with
 * decodeRune and write with appendRune, while trimSpace only moves the two ends of its view. A
 * malformed byte is handled alone: toLower copies it, quote escapes it, and trimming stops there.
 * split and the prefix and suffix tests compare raw bytes without decoding.
 */
#include "platform/text.h"

#include <locale.h>
#include <clocale>
#include <cwctype>

namespace tovrask {

// The lead byte fixes the number of continuation bytes and the smallest code point that length may
// carry. Each continuation byte then adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 =
// 0xE9. i must be below s.size(), since the first byte is read unchecked.
int decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  int need;
  int cp;
  int min;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + need >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    unsigned char d = b(i + k);
    if ((d & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF fail here: E0 80 80 decodes to 0, below
  // its minimum of 0x800. len is still 1, so the caller can move on by a single byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = need + 1;
  return cp;
}

void appendRune(std::string& out, int cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

bool isUnicodeSpace(int cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Characters that print as nothing or as a plain space, or that reorder the
// text around them, so a quoted name would hide them: C1 controls, the
// non-ASCII spaces and separators, format characters (zero-width, bidi
// controls, tags), private use and the noncharacters U+FFFE/U+FFFF.
bool isHiddenRune(int cp) {
  if (cp < 0x80) return false;
  if (cp < 0xA0 || isUnicodeSpace(cp)) return true;
  static const int ranges[][2] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},      {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},    {0x202A, 0x202E},   {0x2060, 0x2064},
      {0x2066, 0x206F},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& r : ranges) {
    if (cp >= r[0] && cp <= r[1]) return true;
  }
  return false;
}

// Length of the white-space character that ends at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // No character in the white-space set is longer than three bytes. The decoded length must equal
  // n, so that the character ends exactly at end: for C2 A0, n = 1 fails on the lone A0 and n = 2
  // finds U+00A0.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    size_t len;
    int cp = decodeRune(s, end - n, len);
    if (cp >= 0 && len == n) return isUnicodeSpace(cp) ? n : 0;
  }
  return 0;
}

// glibc's C.UTF-8 locale carries the full Unicode case tables; it is opened
// only when a non-ASCII character needs lower-casing.
locale_t utf8Locale() {
  // Opened once and kept for the life of the process; a failed open is remembered as a null
  // locale.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    int cp = decodeRune(s, i, len);
    if (cp < 0 || !isUnicodeSpace(cp)) break;
    i += len;
  }
  size_t end = s.size();
  while (end > i) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  // The result points into the caller's bytes and must not outlive them. Input of white space
  // alone gives an empty view.
  return s.substr(i, end - i);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len;
    int cp = decodeRune(s, i, len);
    if (cp < 0) {
      out += s[i];
      ++i;
      continue;
    }
    locale_t loc = utf8Locale();
    // Without the locale the character stays as it is. The lower-case form may take a different
    // number of bytes, so i advances by the length read, not the length written.
    int lower = loc ? static_cast<int>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
    appendRune(out, lower);
    i += len;
  }
  return out;
}

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int cp = decodeRune(s, i, len);
    if (cp < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    i += len;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else if (isHiddenRune(cp)) {
      int digits = cp < 0x10000 ? 4 : 8;
      out += digits == 4 ? "\\u" : "\\U";
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
    } else {
      appendRune(out, cp);
    }
  }
  out += '"';
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    // The tail after the last separator is a piece too, so empty input gives one empty piece and
    // "a,,b" split at a comma gives three.
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace tovrask
