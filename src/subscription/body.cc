#include "subscription/body.h"

#include <algorithm>
#include <array>

#include "platform/text.h"
#include "sharelink/sharelink.h"
#include "sharelink/url.h"

namespace tovrask {

namespace {

// Exact, lower case only: a provider that writes VLESS:// sends a link the
// parser would not take either.
constexpr std::array<std::string_view, 4> kSchemes = {"vless://", "vmess://", "trojan://", "ss://"};

bool hasScheme(std::string_view line) {
  for (auto s : kSchemes) {
    if (startsWith(line, s)) return true;
  }
  return false;
}

}  // namespace

bool hasSchemeAnywhere(std::string_view s) {
  for (auto scheme : kSchemes) {
    if (s.find(scheme) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::string> ParseSubscriptionBody(std::string_view body) {
  std::string_view text = trimSpace(body);
  // A plain list that happens to be valid base64, or base64 of something that
  // holds no link, is read as it stands.
  std::optional<std::string> decoded = b64decode(text);
  if (decoded && hasSchemeAnywhere(*decoded)) text = *decoded;

  std::vector<std::string> links;
  // Reserved to the count of lines: a list grown by doubling keeps up to
  // half again its size unused (a megabyte for 40,000 links).
  links.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimSpace(text.substr(start, end - start));
    if (!line.empty() && line.front() != '#' && hasScheme(line)) links.emplace_back(line);
    start = end + 1;
  }
  return links;
}

std::string linkName(std::string_view link, int64_t idx) {
  size_t hash = link.rfind('#');
  if (hash != std::string_view::npos && hash + 1 < link.size()) {
    auto name = percentDecode(link.substr(hash + 1), true);
    if (name && !name->empty()) return *name;
  }
  return "node-" + std::to_string(idx);
}

}  // namespace tovrask
