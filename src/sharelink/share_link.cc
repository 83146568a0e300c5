// The entry point: one share link, dispatched on its scheme.

#include "platform/text.h"
#include "sharelink/parsers.h"

namespace tovrask {

namespace {

// The first n characters (code points; a stray byte counts as one).
std::string_view firstChars(std::string_view s, size_t n) {
  // i counts bytes and count characters, so a multi-byte character is not cut in half: for "héllo"
  // and n = 2 the result is 1 + 2 = 3 bytes.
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

// The order sets which cause is named when several hold: insecure TLS over h2 reports the removed
// transport. refusalMessage() must keep the same order to name the same cause.
std::string LinkCheck::refusalReason() const {
  if (!removed.empty()) return "transport " + removed + " removed";
  if (insecure) return "insecure TLS without a pin";
  return unsupported;
}

std::string LinkCheck::refusalMessage() const {
  if (!removed.empty()) return "transport " + removed + " was removed from the core";
  if (insecure) return "insecure TLS without a pin";
  return unsupportedMessage;
}

// `uri` must not be a view of rec's own text, since clear() gives that memory up for reuse.
// `check` is not reset here, so pass a new one for each link. After an error, `rec` may be partly
// filled.
Status parseShareLinkInto(std::string_view uri, LinkRecord& rec, LinkCheck* check) {
  rec.clear();
  std::string_view trimmed = trimSpace(uri);
  // Room for the link and what its parse adds (decoded parts, the base64
  // of a VMess link): a single block for nearly every link.
  rec.text.reserve(trimmed.size() * 3 + 128);
  std::string_view link = rec.text.put(trimmed);
  // The parsers get the arena's copy, so the views they store do not depend on `uri`.
  if (link.starts_with("vless://")) return parseVLESS(link, rec, check);
  if (link.starts_with("vmess://")) return parseVMess(link, rec, check);
  if (link.starts_with("trojan://")) return parseTrojan(link, rec, check);
  if (link.starts_with("ss://")) return parseSS(link, rec, check);
  if (link.starts_with("hysteria2://") || link.starts_with("hy2://")) return parseHysteria2(link, rec, check);
  return err("unsupported scheme: " + std::string(firstChars(trimmed, 12)));
}

Result<LinkRecord> parseLinkRecord(std::string_view uri, LinkCheck* check) {
  LinkRecord rec;
  if (auto st = parseShareLinkInto(uri, rec, check); !st) return std::unexpected(st.error());
  // Moving the record keeps its views valid, because the arena's blocks stay where they are on the
  // heap.
  return rec;
}

Result<Json> ParseShareLink(std::string_view uri, std::string_view tag, LinkCheck* check) {
  auto rec = parseLinkRecord(uri, check);
  if (!rec) return std::unexpected(rec.error());
  // The tree holds its own strings, so it outlives the record that is destroyed on return.
  return rec->outbound(tag);
}

// A failed parse is judged first. A refused link does parse: a Shadowsocks plugin with mode=quic
// succeeds and is then reported as "transport quic removed".
std::optional<std::string> linkSkipReason(const Status& parsed, const LinkCheck& check) {
  if (!parsed) return check.fault.empty() ? std::string("unparsable link") : check.fault;
  if (check.coreRefuses()) return check.refusalReason();
  return std::nullopt;
}

std::optional<std::string> linkSkipReason(const Result<Json>& parsed, const LinkCheck& check) {
  return linkSkipReason(parsed ? Status() : Status(std::unexpected(parsed.error())), check);
}

std::optional<std::string> linkSkipReason(std::string_view link) {
  // Trimmed here because the scheme tests compare from the first character; leading spaces would
  // make a good link unparsable.
  std::string_view l = trimSpace(link);
  if (!knownLinkScheme(l)) {
    if (auto s = linkScheme(l)) return "unknown scheme " + std::string(*s);
    return "unparsable link";
  }
  LinkCheck check;
  LinkRecord rec;
  auto parsed = parseShareLinkInto(l, rec, &check);
  return linkSkipReason(parsed, check);
}

}  // namespace tovrask
