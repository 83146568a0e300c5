// SIP008 documents: shadowsocks servers, and the traffic figures of the
// account.

#include <limits>

#include "platform/text.h"
#include "subscription/formats/formats.h"
#include "subscription/userinfo.h"

namespace tovrask {

void sip008Server(const Json& s, SubBody& out) {
  if (!s.is_object()) {
    out.skip("unparsable link");
    return;
  }
  NodeSpec n;
  n.protocol = "shadowsocks";
  n.name = jsonText(s, "remarks");
  n.server = trimSpace(jsonText(s, "server"));
  n.port = portNumber(jsonText(s, "server_port")).value_or(0);
  n.cipher = jsonText(s, "method");
  n.password = jsonText(s, "password");
  if (const char* reason =
          applySsPlugin(ssPluginFromText(jsonText(s, "plugin"), jsonText(s, "plugin_opts")), n)) {
    out.skip(reason);
    return;
  }
  addNode(n, out);
}

namespace {

// A byte count: a non-negative integer the 64-bit range holds.
std::optional<int64_t> bytesOf(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return v->get<int64_t>();
  return std::nullopt;
}

}  // namespace

void sip008Usage(const Json* used, const Json* remaining, SubBody& out) {
  auto u = bytesOf(used);
  auto r = bytesOf(remaining);
  if (!u && !r) return;
  SubUserinfo info;
  info.Download = u.value_or(0);
  info.Remaining = r.value_or(0);
  // A sum past the 64-bit range has no total.
  if (__builtin_add_overflow(info.Download, info.Remaining, &info.Total)) info.Total = 0;
  out.usage = info;
}

}  // namespace tovrask
