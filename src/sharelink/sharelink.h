// Share links (vless://, vmess://, trojan://, ss://, hysteria2:// and hy2://)
// into xray outbound objects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/json.h"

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
  // The parse failed for a reason of its own kind: "bad xhttp extra",
  // "ss plugin obfs", "ss plugin mux".
  std::string fault;

  bool coreRefuses() const { return !removed.empty() || insecure; }
  // "transport h2 removed", "insecure TLS without a pin"; empty when the
  // core runs the outbound.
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

// A fresh outbound object with "tag" = tag, or the exact parse error. With
// `check`, it also receives what the core would refuse in the outbound and
// the reason of a failure of its own kind; one parse serves both.
Result<Json> ParseShareLink(std::string_view uri, std::string_view tag, LinkCheck* check = nullptr);

// Why a link cannot become a node of a subscription, as the cache counts it:
// "unknown scheme S" (a line of another scheme "S://"), "unparsable link",
// "transport T removed", "insecure TLS without a pin", "bad xhttp extra",
// "ss plugin obfs" or "ss plugin mux"; nullopt for a usable link. It costs
// one parse: where the link is parsed anyway, ParseShareLink with a
// LinkCheck gives the same answer.
std::optional<std::string> linkSkipReason(std::string_view link);
// The reason of a parse made with `check`, as linkSkipReason gives it.
std::optional<std::string> linkSkipReason(const Result<Json>& parsed, const LinkCheck& check);

Result<Json> parseVLESS(std::string_view uri, std::string_view tag, LinkCheck* check);
Result<Json> parseVMess(std::string_view uri, std::string_view tag, LinkCheck* check);
Result<Json> parseTrojan(std::string_view uri, std::string_view tag, LinkCheck* check);
Result<Json> parseSS(std::string_view uri, std::string_view tag, LinkCheck* check);
Result<Json> parseHysteria2(std::string_view uri, std::string_view tag, LinkCheck* check);

// Standard then URL-safe alphabet, each padded then unpadded; line breaks are
// skipped. nullopt when all four fail.
std::optional<std::string> b64decode(std::string_view s);

// Shadowsocks host/port: path dropped, split at the last ":", port 0 when absent or bad.
std::pair<std::string, int64_t> splitHostPort(std::string_view hp);

// First value of each key; looked up by any text without a copy of the key.
using Query = std::map<std::string, std::string, std::less<>>;

std::string normalizeTransport(std::string_view t);
Json buildStream(const std::string& network, const std::string& security, const Query& query,
                 const std::string& fallbackSNI);

// What the core refuses in the transport and TLS settings a link asks for:
// a removed transport (network "http" or "quic"; mKCP with a "headerType"
// other than "none" or with a "seed"), "insecure"/"allowInsecure" ("1" or
// "true") without a "pcs" pin under TLS. Notes it in `check` when given.
void checkCoreTransport(const std::string& network, const std::string& security, const Query& query,
                        LinkCheck* check);

// The parts of a VLESS or Trojan link's stream that the core checks, added
// to `stream` (made by buildStream from `network` and `security`) or refused:
// - "extra" of an xhttp link: the JSON object of further xhttpSettings
//   keys, put under "xhttpSettings"."extra", where the core reads it (its
//   keys replace every setting but host, path and mode). A "sockopt" of its
//   "downloadSettings" is dropped: a mark or interface from a link must not
//   take the download connection past the router's own marks. Not a JSON
//   object: "SCHEME: bad xhttp extra: REASON" (fault "bad xhttp extra").
// - a "pcs" pin that is not one: "SCHEME: bad pcs".
// - what checkCoreTransport notes.
Status finishURLStream(Json& stream, const std::string& network, const std::string& security,
                       const Query& query, std::string_view scheme, LinkCheck* check);

// The pins of "pcs" and "pinSHA256": SHA-256 digests in hexadecimal, colons
// allowed, several separated by ","; the core refuses anything else.
bool validCertPins(std::string_view pins);

}  // namespace tovrask
