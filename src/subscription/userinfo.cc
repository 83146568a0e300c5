/*
 * Turns the usage header into a record by splitting it at ";" and each part at its first "=", then
 * derives the remaining traffic from the numbers found. A part without "=", with an unreadable
 * number or with an unknown key is skipped and does not spoil the others.
 */
#include "subscription/userinfo.h"

#include <string>

#include "platform/text.h"
#include "sharelink/decimal.h"

namespace tovrask {

int64_t subRemaining(int64_t upload, int64_t download, int64_t total) {
  if (total <= 0) return 0;
  int64_t used = 0;
  int64_t rem = 0;
  // A server's numbers are not to be trusted: usage beyond the 64-bit range
  // is past any total, never a wrapped-around negative.
  if (__builtin_add_overflow(upload, download, &used)) return 0;
  if (__builtin_sub_overflow(total, used, &rem)) return 0;
  // Overuse reads as nothing left: total 10 with 12 used gives -2, returned as 0.
  return rem > 0 ? rem : 0;
}

std::optional<SubUserinfo> subParseUserinfo(std::string_view header, int64_t now) {
  std::string_view value = trimSpace(header);
  if (value.empty()) return std::nullopt;
  SubUserinfo u;
  u.Raw = std::string(value);
  u.FetchedAt = now;
  bool found = false;
  for (const std::string& part : split(value, ";")) {
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string key = toLower(trimSpace(std::string_view(part).substr(0, eq)));
    auto num = readDecimal(trimSpace(std::string_view(part).substr(eq + 1)));
    if (!num) continue;
    int64_t* field = key == "upload"     ? &u.Upload
                     : key == "download" ? &u.Download
                     : key == "total"    ? &u.Total
                     : key == "expire"   ? &u.Expire
                                         : nullptr;
    // A key given twice keeps its last readable value, since each match overwrites the field.
    if (!field) continue;
    *field = *num;
    found = true;
  }
  if (!found) return std::nullopt;
  u.Remaining = subRemaining(u.Upload, u.Download, u.Total);
  return u;
}

}  // namespace tovrask
