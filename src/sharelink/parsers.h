// The parsers of each scheme and the stream settings they share; internal
// to the share-link reader (sharelink.h is its interface).
#pragma once

#include <string_view>

#include "platform/error.h"
#include "sharelink/record.h"
#include "sharelink/sharelink.h"
#include "sharelink/url.h"

namespace tovrask {

// Each reads the link (already in rec.text, trimmed) into `rec`.
Status parseVLESS(std::string_view link, LinkRecord& rec, LinkCheck* check);
Status parseVMess(std::string_view link, LinkRecord& rec, LinkCheck* check);
Status parseTrojan(std::string_view link, LinkRecord& rec, LinkCheck* check);
Status parseSS(std::string_view link, LinkRecord& rec, LinkCheck* check);
Status parseHysteria2(std::string_view link, LinkRecord& rec, LinkCheck* check);

// The parameters of a link's transport and TLS, by their names in URL links.
struct StreamParams {
  std::string_view sni, host, fp, alpn, pcs, vcn, ech;  // TLS (sni and host: reality too)
  std::string_view pbk, sid, spx;                       // reality
  std::string_view path, serviceName, mode;             // transport
};

// The stream of `rec` for `network` (normalizeTransport's) and `security`:
// TLS when it is "tls" (server name: sni, else host, else `fallbackSNI`),
// reality when it is "reality", neither for any other word.
void setStream(LinkRecord& rec, std::string_view network, std::string_view security, const StreamParams& p,
               std::string_view fallbackSNI);

// What the core refuses in the transport and TLS settings a link asks for:
// a removed transport (network "http" or "quic"; mKCP with a header type
// other than "none" or with a seed), `insecure` under TLS without a "pcs"
// pin. Notes it in `check` when given.
struct CoreTransport {
  std::string_view network, security;
  std::string_view headerType, seed;  // mKCP
  bool insecure = false;
  std::string_view pcs;
};
void checkCoreTransport(const CoreTransport& t, LinkCheck* check);

// The parts of a VLESS or Trojan link's stream that the core checks, added
// to `rec` (its stream set by setStream) or refused:
// - "extra" of an xhttp link: the JSON object of further xhttpSettings
//   keys, put under "xhttpSettings"."extra", where the core reads it (its
//   keys replace every setting but host, path and mode). A "sockopt" of its
//   "downloadSettings" is dropped: a mark or interface from a link must not
//   take the download connection past the router's own marks. Not a JSON
//   object: "SCHEME: bad xhttp extra: REASON" (fault "bad xhttp extra").
// - a "pcs" pin that is not one: "SCHEME: bad pcs".
// - what checkCoreTransport notes.
Status finishURLStream(LinkRecord& rec, const ShareURL& url, std::string_view scheme, LinkCheck* check);

}  // namespace tovrask
