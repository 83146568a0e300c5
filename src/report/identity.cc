/*
 * Pulls the fields that tell one outbound from another out of its JSON and hashes them into a
 * short fingerprint. child and text accept null and wrong types, so stIdentity can follow a nested
 * path without testing each step. stFingerprint joins the fields in a fixed order, so changing
 * that order, or how a field is read, changes the fingerprints.
 */
#include "report/identity.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>

namespace tovrask {

namespace {

const Json* child(const Json* v, const char* key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

std::string text(const Json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

// The first element of settings.KEY when it is an object.
const Json* firstServer(const Json& ob, const char* key) {
  const Json* list = child(child(&ob, "settings"), key);
  if (list == nullptr || !list->is_array() || list->empty()) return nullptr;
  const Json& first = list->front();
  return first.is_object() ? &first : nullptr;
}

}  // namespace

int64_t stToInt(const Json& v) {
  // Comes before the signed test because is_number_integer also accepts unsigned values.
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // Written as a negation so that NaN fails too; the bounds keep the cast inside the int64_t
    // range.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    int64_t out = 0;
    const char* b = s.data();
    const char* e = b + s.size();
    // from_chars takes no plus sign, so it is skipped here: "+443" gives 443. "443x" gives 0, as
    // the whole text must be used up, and so does a number too large for int64_t.
    if (b != e && *b == '+') ++b;
    auto [ptr, ec] = std::from_chars(b, e, out);
    if (ec != std::errc() || ptr != e || b == e) return 0;
    return out;
  }
  return 0;
}

stNodeIdentity stIdentity(const Json& ob) {
  stNodeIdentity id;
  if (const Json* v = firstServer(ob, "vnext")) {
    id.addr = text(child(v, "address"));
    if (const Json* p = child(v, "port")) id.port = stToInt(*p);
    const Json* users = child(v, "users");
    if (users != nullptr && users->is_array() && !users->empty() && users->front().is_object()) {
      id.id = text(child(&users->front(), "id"));
    }
  }
  if (const Json* s = firstServer(ob, "servers")) {
    id.addr = text(child(s, "address"));
    // A servers entry replaces the address and port taken from vnext, but the id only when its
    // password is a string.
    id.port = 0;
    if (const Json* p = child(s, "port")) id.port = stToInt(*p);
    if (const Json* pw = child(s, "password"); pw != nullptr && pw->is_string()) id.id = text(pw);
  }
  const Json* stream = child(&ob, "streamSettings");
  id.net = text(child(stream, "network"));
  id.sec = text(child(stream, "security"));
  id.sni = text(child(child(stream, "tlsSettings"), "serverName"));
  // The presence of this key alone replaces the TLS name, even with an empty one.
  if (const Json* reality = child(stream, "realitySettings"); reality != nullptr) {
    id.sni = text(child(reality, "serverName"));
  }
  for (const char* key : {"wsSettings", "xhttpSettings", "httpupgradeSettings", "grpcSettings"}) {
    const Json* t = child(stream, key);
    if (t == nullptr || !t->is_object()) continue;
    for (const char* f : {"path", "serviceName"}) {
      std::string v = text(child(t, f));
      // The last non-empty value wins, in the order of the two lists.
      if (!v.empty()) id.path = v;
    }
  }
  return id;
}

std::string stFingerprint(const Json& ob) {
  stNodeIdentity id = stIdentity(ob);
  std::string joined = text(child(&ob, "protocol")) + "|" + id.addr + "|" + std::to_string(id.port) +
                       "|" + id.id + "|" + id.net + "|" + id.sec + "|" + id.sni + "|" + id.path;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest gives an empty fingerprint, not a partial one.
  if (EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace tovrask
