#include "subscription/hwid.h"

#include <optional>

#include "platform/paths.h"
#include "platform/text.h"
#include "subscription/names.h"

namespace tovrask {

std::string formatHWID(std::array<unsigned char, 16> b) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

std::string generateHWID(System& sys) {
  std::array<unsigned char, 16> b{};
  // Without a random source the identifier is all zeros but for the version
  // and variant digits.
  if (!sys.randomBytes(b.data(), b.size())) b.fill(0);
  return formatHWID(b);
}

std::string resolveHWIDIn(System& sys, const std::string& dir, const Subscription& s) {
  if (s.HWID.empty()) return "";
  if (s.HWID != "auto") return s.HWID;
  // A name that could leave the directory gets an identifier, never a file.
  if (!checkSubName(s.Name)) return generateHWID(sys);
  std::string path = dir + "/" + s.Name + ".hwid";
  auto stored = [&]() -> std::optional<std::string> {
    auto text = sys.readStateFile(path);
    if (!text || text->empty()) return std::nullopt;
    return std::string(trimSpace(*text));
  };
  if (auto id = stored()) return *id;
  std::string id = generateHWID(sys);
  if (!sys.mkdirAll(dir)) return id;
  // Created exclusively: of several first fetches at once, the first
  // creator's identifier is the one every fetch sends, now and later.
  auto created = sys.createFileExclusive(path, id, 0600);
  if (!created || *created) return id;
  if (auto theirs = stored()) return *theirs;
  // An empty file was there: replaced as if it were missing.
  (void)sys.writeFileAtomic(path, id, 0600);
  return id;
}

std::string resolveHWID(System& sys, const Subscription& s) {
  return resolveHWIDIn(sys, paths::kStateDir, s);
}

}  // namespace tovrask
