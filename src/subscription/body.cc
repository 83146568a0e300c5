#include "subscription/body.h"

#include <algorithm>
#include <array>

#include "platform/text.h"
#include "sharelink/sharelink.h"
#include "sharelink/url.h"
#include "subscription/formats/formats.h"
#include "subscription/identity.h"

namespace tovrask {

namespace {

// Reasons whose last word is the provider's: bounded (SubBody::skip).
constexpr size_t kMaxReasons = 32;
constexpr size_t kMaxReasonValue = 24;

// Calls `line` for every trimmed line that is neither empty nor a comment.
template <class F>
void eachLine(std::string_view text, F line) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = trimSpace(text.substr(start, end - start));
    if (!l.empty() && l.front() != '#') line(l);
    start = end + 1;
  }
}

// A link list: the links of the schemes the program reads, and a reason for
// every other line that has the form of a link.
void readLinks(std::string_view text, SubBody& out) {
  out.format = kFormatLinks;
  // Reserved to the count of lines: a list grown by doubling keeps up to
  // half again its size unused (a megabyte for 40,000 links).
  out.links.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  eachLine(text, [&](std::string_view l) {
    if (knownLinkScheme(l)) {
      out.links.emplace_back(l);
    } else if (auto scheme = linkScheme(l)) {
      out.skip("unknown scheme ", toLower(*scheme));
    }
  });
}

// A line at the start of a line that only a Clash profile has.
bool clashKeys(std::string_view text) {
  for (std::string_view key : {"proxies:", "proxy-providers:", "\"proxies\":", "'proxies':"}) {
    if (startsWith(text, key)) return true;
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      if (text[at - 1] == '\n') return true;
    }
  }
  return false;
}

bool htmlPage(std::string_view text) {
  std::string head = toLower(text.substr(0, 16));
  return startsWith(head, "<!doctype") || startsWith(head, "<html");
}

bool jsonish(std::string_view text) { return !text.empty() && (text.front() == '{' || text.front() == '['); }

// Step 1 of telling the formats apart: JSON (its errors for text that is
// not JSON, or JSON of no known format).
Result<SubBody> json(std::string_view text) {
  SubBody out;
  if (auto st = readJsonBody(text, out); !st) return std::unexpected(st.error());
  return out;
}

// Step 4: a Clash profile, or nullopt when the text has none of the keys
// at the start of a line that only a profile has.
std::optional<Result<SubBody>> clash(std::string_view text) {
  if (!clashKeys(text)) return std::nullopt;
  SubBody out;
  if (auto st = readClash(text, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

void SubBody::skip(std::string_view reason) { ++skipped[std::string(reason)]; }

void SubBody::skip(std::string_view prefix, std::string_view value) {
  std::string v;
  for (unsigned char c : value.substr(0, kMaxReasonValue)) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '+' || c == '-';
    v += ok ? static_cast<char>(c) : '?';
  }
  std::string reason = std::string(prefix) + v;
  if (skipped.size() >= kMaxReasons && !skipped.contains(reason)) reason = std::string(prefix) + "other";
  ++skipped[reason];
}

bool hasSchemeAnywhere(std::string_view s) {
  for (auto scheme : kLinkSchemes) {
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
  SubBody out;
  readLinks(text, out);
  return std::move(out.links);
}

namespace {

// Drops the links that cannot become a node, each counted under its reason,
// and keeps the fingerprint of each one kept: one parse serves both, and
// reconcile needs no other.
void dropUnusable(SubBody& out) {
  IdentifiedLinks ids = identifyLinks(out.links);
  size_t kept = 0;
  auto rejected = ids.rejected.begin();
  for (size_t k = 0; k < out.links.size(); ++k) {
    if (rejected != ids.rejected.end() && rejected->first == k) {
      out.skip(rejected->second);
      ++rejected;
      continue;
    }
    if (kept != k) {
      out.links[kept] = std::move(out.links[k]);
      ids.keys[kept] = ids.keys[k];
    }
    ++kept;
  }
  out.links.resize(kept);
  ids.keys.resize(kept);
  out.keys = std::move(ids.keys);
}

std::string_view withoutBom(std::string_view body) {
  if (startsWith(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
  return trimSpace(body);
}

Result<SubBody> readBody(std::string_view text) {
  if (text.empty()) {
    SubBody out;
    out.format = kFormatEmpty;
    return out;
  }
  // 1: JSON. Text that only looks like it may still be a link list (6).
  std::optional<Error> jsonError;
  if (jsonish(text)) {
    auto r = json(text);
    if (r) return r;
    jsonError = r.error();
  } else if (auto r = clash(text)) {
    return std::move(*r);  // 4, before base64: a profile is never base64
  }
  // 2 and 3: base64 of a link list, of JSON or of a Clash profile.
  if (!jsonError) {
    if (std::optional<std::string> decoded = b64decode(text)) {
      std::string_view inner = withoutBom(*decoded);
      if (hasSchemeAnywhere(inner)) {
        SubBody out;
        readLinks(inner, out);
        return out;
      }
      if (jsonish(inner)) {
        // Random text can decode to a brace: only JSON that reads counts.
        if (auto r = json(inner)) return r;
      } else if (auto r = clash(inner)) {
        return std::move(*r);
      }
    }
  }
  // 5: a login or captcha page.
  if (htmlPage(text)) {
    SubBody out;
    out.format = kFormatHtml;
    out.note = "a web page, not a subscription; a login or captcha page?";
    return out;
  }
  // 6: a plain link list.
  SubBody out;
  readLinks(text, out);
  if (jsonError && out.links.empty() && out.skipped.empty()) return std::unexpected(*jsonError);
  return out;
}

}  // namespace

Result<SubBody> ReadSubscriptionBody(std::string_view body) {
  auto out = readBody(withoutBom(body));
  if (out) dropUnusable(*out);
  return out;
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
