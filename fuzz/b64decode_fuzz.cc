// b64decode checked against what the input says: a result holds six bits per
// alphabet character (padding and line breaks aside), and re-encoding it
// decodes back to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "sharelink/sharelink.h"

using namespace tovrask;

namespace {

std::string encode(std::string_view s) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16;
    if (i + 1 < s.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8;
    if (i + 2 < s.size()) n |= static_cast<unsigned char>(s[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < s.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < s.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto got = b64decode(in);
  if (!got) return 0;
  size_t chars = 0;
  for (char c : trimSpace(in)) {
    if (c != '\r' && c != '\n' && c != '=') ++chars;
  }
  if (got->size() != chars * 6 / 8) std::abort();
  auto back = b64decode(encode(*got));
  if (!back || *back != *got) std::abort();
  return 0;
}
