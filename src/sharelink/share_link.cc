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

std::optional<std::string_view> linkScheme(std::string_view link) {
  size_t sep = link.find("://");
  if (sep == 0 || sep == std::string_view::npos || sep > 32) return std::nullopt;
  for (size_t i = 0; i < sep; ++i) {
    char c = link[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return std::nullopt;
    }
  }
  return link.substr(0, sep);
}

bool knownLinkScheme(std::string_view link) {
  for (std::string_view s : kLinkSchemes) {
    if (link.starts_with(s)) return true;
  }
  return false;
}

std::string LinkCheck::refusalReason() const {
  if (!removed.empty()) return "transport " + removed + " removed";
  if (insecure) return "insecure TLS without a pin";
  return "";
}

std::string LinkCheck::refusalMessage() const {
  if (!removed.empty()) return "transport " + removed + " was removed from the core";
  if (insecure) return "insecure TLS without a pin";
  return "";
}

Result<Json> ParseShareLink(std::string_view uri, std::string_view tag, LinkCheck* check) {
  std::string_view link = trimSpace(uri);
  if (link.starts_with("vless://")) return parseVLESS(link, tag, check);
  if (link.starts_with("vmess://")) return parseVMess(link, tag, check);
  if (link.starts_with("trojan://")) return parseTrojan(link, tag, check);
  if (link.starts_with("ss://")) return parseSS(link, tag, check);
  if (link.starts_with("hysteria2://") || link.starts_with("hy2://")) return parseHysteria2(link, tag, check);
  return err("unsupported scheme: " + std::string(firstChars(link, 12)));
}

std::optional<std::string> linkSkipReason(const Result<Json>& parsed, const LinkCheck& check) {
  if (!parsed) return check.fault.empty() ? std::string("unparsable link") : check.fault;
  if (check.coreRefuses()) return check.refusalReason();
  return std::nullopt;
}

std::optional<std::string> linkSkipReason(std::string_view link) {
  std::string_view l = trimSpace(link);
  if (!knownLinkScheme(l)) {
    if (auto s = linkScheme(l)) return "unknown scheme " + std::string(*s);
    return "unparsable link";
  }
  LinkCheck check;
  auto parsed = ParseShareLink(l, "", &check);
  return linkSkipReason(parsed, check);
}

}  // namespace tovrask
