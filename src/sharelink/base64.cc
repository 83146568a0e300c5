// Base64 of share links and subscription bodies.
//
// Hand-written because links in the wild mix the standard and URL-safe
// alphabets, with and without padding, wrapped in line breaks, and often
// carry non-zero leftover bits in their last character; a strict decoder
// rejects a good part of them.

#include <array>
#include <cstdint>

#include "platform/text.h"
#include "sharelink/sharelink.h"

namespace tovrask {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

constexpr Table makeTable(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdTable = makeTable(kStd);
constexpr Table kURLTable = makeTable(kURL);

// One alphabet, padded or not, into `out` (room for s.size() / 4 * 3 + 3
// bytes): the length written. Carriage returns and line feeds are skipped
// anywhere; the leftover bits of the last character are not checked.
std::optional<size_t> decodeWith(std::string_view s, const Table& table, bool padded, char* out) {
  // Written through a pointer: a subscription body is megabytes, and a
  // checked append per byte was most of its decoding.
  char* o = out;
  uint32_t acc = 0;
  int n = 0;        // characters in the current quantum
  int padding = 0;  // "=" seen
  for (char c : s) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only complete a quantum of two or three characters.
      if (!padded || n < 2 || n + padding >= 4) return std::nullopt;
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after the padding
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      *o++ = static_cast<char>(acc >> 16);
      *o++ = static_cast<char>(acc >> 8);
      *o++ = static_cast<char>(acc);
      acc = 0;
      n = 0;
    }
  }
  if (n == 1) return std::nullopt;
  if (padded && n > 0 && n + padding != 4) return std::nullopt;
  if (n == 2) {
    *o++ = static_cast<char>(acc >> 4);
  } else if (n == 3) {
    *o++ = static_cast<char>(acc >> 10);
    *o++ = static_cast<char>(acc >> 2);
  }
  return static_cast<size_t>(o - out);
}

// The four forms in turn, into `out`.
std::optional<size_t> decodeAny(std::string_view t, char* out) {
  if (auto n = decodeWith(t, kStdTable, true, out)) return n;
  if (auto n = decodeWith(t, kStdTable, false, out)) return n;
  if (auto n = decodeWith(t, kURLTable, true, out)) return n;
  return decodeWith(t, kURLTable, false, out);
}

}  // namespace

std::optional<std::string> b64decode(std::string_view s) {
  std::string_view t = trimSpace(s);
  std::string out(t.size() / 4 * 3 + 3, '\0');
  auto n = decodeAny(t, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

std::optional<std::string_view> b64decode(std::string_view s, TextArena& text) {
  std::string_view t = trimSpace(s);
  char* out = text.allocate(t.size() / 4 * 3 + 3);
  auto n = decodeAny(t, out);
  if (!n) return std::nullopt;
  return std::string_view(out, *n);
}

}  // namespace tovrask
