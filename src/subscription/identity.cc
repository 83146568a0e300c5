#include "subscription/identity.h"

#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/parallel.h"
#include "sharelink/decimal.h"
#include "sharelink/sharelink.h"

namespace tovrask {

namespace {

// The member `key` of `v` when `v` is an object holding it, else nullptr.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string text(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// The first element of the list `key` of `v`, when it is an object.
const Json* firstObject(const Json* v, const char* key) {
  const Json* list = v ? member(*v, key) : nullptr;
  if (!list || !list->is_array() || list->empty() || !(*list)[0].is_object()) return nullptr;
  return &(*list)[0];
}

}  // namespace

int64_t toInt(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // Outside the range the conversion is undefined: no integer stands for it.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) return readDecimal(v.get_ref<const std::string&>()).value_or(0);
  return 0;
}

NodeIdentity extractIdentity(const Json& ob) {
  NodeIdentity id;
  const Json* settings = member(ob, "settings");
  // Hysteria: the server in "settings" itself, the password under
  // streamSettings.hysteriaSettings (read below).
  if (const Json* address = settings ? member(*settings, "address") : nullptr) {
    id.addr = text(address);
    const Json* port = member(*settings, "port");
    id.port = port ? toInt(*port) : 0;
  }
  if (const Json* vnext = firstObject(settings, "vnext")) {
    id.addr = text(member(*vnext, "address"));
    const Json* port = member(*vnext, "port");
    id.port = port ? toInt(*port) : 0;
    if (const Json* user = firstObject(vnext, "users")) id.id = text(member(*user, "id"));
  }
  // Trojan and Shadowsocks: the server wins over a "vnext" of the same object.
  if (const Json* server = firstObject(settings, "servers")) {
    id.addr = text(member(*server, "address"));
    const Json* port = member(*server, "port");
    id.port = port ? toInt(*port) : 0;
    if (const Json* pw = member(*server, "password"); pw && pw->is_string()) id.id = pw->get<std::string>();
  }
  const Json* stream = member(ob, "streamSettings");
  if (!stream) return id;
  id.net = text(member(*stream, "network"));
  id.sec = text(member(*stream, "security"));
  if (const Json* tls = member(*stream, "tlsSettings")) id.sni = text(member(*tls, "serverName"));
  if (const Json* reality = member(*stream, "realitySettings"); reality && reality->is_object()) {
    id.sni = text(member(*reality, "serverName"));
  }
  if (const Json* hy = member(*stream, "hysteriaSettings")) {
    if (const Json* auth = member(*hy, "auth"); auth && auth->is_string()) id.id = auth->get<std::string>();
  }
  for (const char* key : {"wsSettings", "xhttpSettings", "httpupgradeSettings", "grpcSettings"}) {
    const Json* t = member(*stream, key);
    if (!t || !t->is_object()) continue;
    for (const char* field : {"path", "serviceName"}) {
      std::string v = text(member(*t, field));
      if (!v.empty()) id.path = std::move(v);
    }
  }
  return id;
}

NodeIdentity extractIdentity(const LinkRecord& r) {
  NodeIdentity id;
  id.addr = r.address;
  id.port = r.port;
  id.id = r.id;
  if (!r.hasStream) return id;
  id.net = r.network;
  id.sec = r.security;
  id.sni = r.serverName;
  id.path = r.identityPath();
  return id;
}

namespace {

// The first 8 bytes of the SHA-256 of the parts joined by "|", as a number:
// the parts are fed to the digest one by one, so no key text is made (a
// subscription has tens of thousands of nodes).
uint64_t digestKey(std::initializer_list<std::string_view> parts) {
  // mbedTLS's crypto library: routers carry it already for their own HTTPS.
  // Version 3 renamed the functions that return a status.
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  unsigned char digest[32];
  int rc = 0;
  bool first = true;
#if MBEDTLS_VERSION_MAJOR >= 3
  rc = mbedtls_sha256_starts(&ctx, 0);
  for (std::string_view part : parts) {
    if (!first && rc == 0) rc = mbedtls_sha256_update(&ctx, reinterpret_cast<const unsigned char*>("|"), 1);
    first = false;
    if (rc == 0)
      rc = mbedtls_sha256_update(&ctx, reinterpret_cast<const unsigned char*>(part.data()), part.size());
  }
  if (rc == 0) rc = mbedtls_sha256_finish(&ctx, digest);
#else
  rc = mbedtls_sha256_starts_ret(&ctx, 0);
  for (std::string_view part : parts) {
    if (!first && rc == 0)
      rc = mbedtls_sha256_update_ret(&ctx, reinterpret_cast<const unsigned char*>("|"), 1);
    first = false;
    if (rc == 0)
      rc = mbedtls_sha256_update_ret(&ctx, reinterpret_cast<const unsigned char*>(part.data()), part.size());
  }
  if (rc == 0) rc = mbedtls_sha256_finish_ret(&ctx, digest);
#endif
  mbedtls_sha256_free(&ctx);
  // SHA-256 cannot fail on a memory buffer; a zero digest would only make
  // every node one identity, so it is still checked.
  if (rc != 0) return 0;
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | digest[i];
  return key;
}

uint64_t identityKey(std::string_view protocol, const NodeIdentity& id) {
  char port[24];
  auto end = std::to_chars(port, port + sizeof port, id.port).ptr;
  return digestKey({protocol, id.addr, std::string_view(port, static_cast<size_t>(end - port)), id.id, id.net,
                    id.sec, id.sni, id.path});
}

}  // namespace

std::string Fingerprint(const Json& ob) {
  return fingerprintText(identityKey(text(member(ob, "protocol")), extractIdentity(ob)));
}

uint64_t fingerprintKeyOf(const LinkRecord& r) {
  char port[24];
  auto end = std::to_chars(port, port + sizeof port, r.port).ptr;
  return digestKey(
      {linkProtocolName(r.protocol), r.address, std::string_view(port, static_cast<size_t>(end - port)), r.id,
       r.hasStream ? r.network : std::string_view(), r.hasStream ? r.security : std::string_view(),
       r.hasStream ? r.serverName : std::string_view(), r.identityPath()});
}

std::optional<uint64_t> fingerprintKey(std::string_view fp) {
  if (fp.size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : fp) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

std::string fingerprintText(uint64_t key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, key >>= 4) out[static_cast<size_t>(i)] = kHex[key & 0xf];
  return out;
}

IdentifiedLinks identifyLinks(const std::vector<std::string>& links) {
  // Below this many links per CPU they are parsed on one thread.
  constexpr size_t kLinksPerThread = 1000;
  IdentifiedLinks out;
  out.keys.resize(links.size());
  std::vector<std::optional<std::string>> reasons(links.size());
  runRanges(links.size(), kLinksPerThread, [&](size_t from, size_t to) {
    // One record per share, reused link after link: parsing allocates
    // next to nothing, so the shares do not queue at the allocator (musl's
    // has one lock for all threads).
    LinkRecord rec;
    for (size_t k = from; k < to; ++k) {
      LinkCheck check;
      auto parsed = parseShareLinkInto(links[k], rec, &check);
      if (auto reason = linkSkipReason(parsed, check)) {
        reasons[k] = std::move(reason);
      } else {
        out.keys[k] = fingerprintKeyOf(rec);
      }
    }
  });
  for (size_t k = 0; k < links.size(); ++k) {
    if (reasons[k]) out.rejected.emplace_back(k, std::move(*reasons[k]));
  }
  return out;
}

}  // namespace tovrask
