// The entry point: one share link, dispatched on its scheme.

#include "platform/text.h"
#include "sharelink/sharelink.h"

namespace tovrask {

namespace {

// The first n characters (code points; a stray byte counts as one).
std::string_view firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < s.size(); ++count) {
    size_t len;
    decodeRune(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace

Result<Json> ParseShareLink(std::string_view uri, std::string_view tag) {
  std::string_view link = trimSpace(uri);
  if (link.starts_with("vless://")) return parseVLESS(link, tag);
  if (link.starts_with("vmess://")) return parseVMess(link, tag);
  if (link.starts_with("trojan://")) return parseTrojan(link, tag);
  if (link.starts_with("ss://")) return parseSS(link, tag);
  return err("unsupported scheme: " + std::string(firstChars(link, 12)));
}

}  // namespace tovrask
