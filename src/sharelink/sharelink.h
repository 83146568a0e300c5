// Share links (vless://, vmess://, trojan://, ss://, hysteria2:// and hy2://)
// into xray outbound objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/json.h"
#include "sharelink/record.h"

namespace tovrask {

// What a parse found besides the outbound: why a well-formed link still
// cannot become a node of the document.
struct LinkCheck {
  // The link parses, and its outbound is what the link says (so its
  // fingerprint is that of the link), but the core refuses it: a transport
  // the core has removed ("h2", "quic", "kcp header", "kcp seed"), or
  // certificate checks switched off ("insecure=1") without a pin to check
  // the server by instead.
  std::string removed;
  bool insecure = false;
  // A combination the core refuses when it loads the document: REALITY over
  // a transport other than raw, grpc and xhttp ("reality over ws", also
  // httpupgrade and kcp), or a VLESS flow it does not know ("unsupported
  // flow"); `unsupportedMessage` says it in the generator's words.
  std::string unsupported, unsupportedMessage;
  // The parse failed for a reason of its own kind: "bad xhttp extra",
  // "ss plugin obfs", "ss plugin mux".
  std::string fault;

  bool coreRefuses() const { return !removed.empty() || insecure || !unsupported.empty(); }
  // "transport h2 removed", "insecure TLS without a pin", "reality over
  // ws", "unsupported flow"; empty when the core runs the outbound.
  std::string refusalReason() const;
  // The same in the generator's words: "transport h2 was removed from the
  // core", "insecure TLS without a pin".
  std::string refusalMessage() const;
};

// The schemes the parser reads, exactly and in lower case: a provider that
// writes VLESS:// sends a link the parser would not take either.
inline constexpr std::string_view kLinkSchemes[] = {"vless://", "vmess://",     "trojan://",
                                                    "ss://",    "hysteria2://", "hy2://"};
bool knownLinkScheme(std::string_view link);

// "S" of a line "S://...": a URL scheme (a letter, then letters, digits,
// "+", "-" or "."), of at most 32 characters, since it may become a key of
// the cache file ("unknown scheme S"); nullopt for a line of another form.
std::optional<std::string_view> linkScheme(std::string_view link);

// Reads the link `uri` into `rec` (cleared first; the memory of its text
// is kept, so a record reused for a list of links allocates next to
// nothing), or gives the exact parse error. With `check`, it also receives
// what the core would refuse in the outbound and the reason of a failure of
// its own kind; one parse serves both.
Status parseShareLinkInto(std::string_view uri, LinkRecord& rec, LinkCheck* check = nullptr);
Result<LinkRecord> parseLinkRecord(std::string_view uri, LinkCheck* check = nullptr);

// A fresh outbound object with "tag" = tag (the record's outbound), or the
// exact parse error.
Result<Json> ParseShareLink(std::string_view uri, std::string_view tag, LinkCheck* check = nullptr);

// Why a link cannot become a node of a subscription, as the cache counts it:
// "unknown scheme S" (a line of another scheme "S://"), "unparsable link",
// "transport T removed", "insecure TLS without a pin", "bad xhttp extra",
// "ss plugin obfs" or "ss plugin mux"; nullopt for a usable link. It costs
// one parse: where the link is parsed anyway, a parse with a LinkCheck
// gives the same answer.
std::optional<std::string> linkSkipReason(std::string_view link);
// The reason of a parse made with `check`, as linkSkipReason gives it.
std::optional<std::string> linkSkipReason(const Status& parsed, const LinkCheck& check);
std::optional<std::string> linkSkipReason(const Result<Json>& parsed, const LinkCheck& check);

// Standard then URL-safe alphabet, each padded then unpadded; line breaks are
// skipped. nullopt when all four fail.
std::optional<std::string> b64decode(std::string_view s);
// The same into `text`.
std::optional<std::string_view> b64decode(std::string_view s, TextArena& text);

// Shadowsocks host/port: path dropped, split at the last ":", port 0 when absent or bad.
std::pair<std::string_view, int64_t> splitHostPort(std::string_view hp);

// The transport names of links as the core's: "h2" and "http" are "http",
// the core's own names stay, anything else is "tcp".
std::string_view normalizeTransport(std::string_view t);

// The pins of "pcs" and "pinSHA256": SHA-256 digests in hexadecimal, colons
// allowed, several separated by ","; the core refuses anything else.
bool validCertPins(std::string_view pins);

}  // namespace tovrask
