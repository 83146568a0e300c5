// VMess links: "vmess://" and the base64 of a JSON object.

#include <cmath>
#include <cstdio>

#include "sharelink/decimal.h"
#include "sharelink/outbound.h"
#include "sharelink/sharelink.h"

namespace tovrask {

namespace {

// Strings as they are, numbers as their integer part; everything else empty.
std::string text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  const Json& v = *it;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer())
    return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    double t = std::trunc(v.get<double>());
    if (t == 0) return "0";  // no "-0"
    char buf[400];           // the largest double has 309 integer digits
    std::snprintf(buf, sizeof buf, "%.0f", t);
    return buf;
  }
  return "";
}

int64_t number(const std::string& s) { return readDecimal(s).value_or(0); }

}  // namespace

Result<Json> parseVMess(std::string_view uri, std::string_view tag, LinkCheck* check) {
  std::string_view body = uri;
  if (body.starts_with("vmess://")) body.remove_prefix(8);
  body = body.substr(0, body.find('#'));

  auto decoded = b64decode(body);
  if (!decoded) return err("vmess: base64 decode failed");
  // jsonParse refuses deep nesting: hostile input costs no deep recursion
  // anywhere the parsed value is walked.
  auto parsed = jsonParse(*decoded);
  if (!parsed) {
    // The reader quotes what it read last, which may be the user id: the
    // message reaches the log and the web page.
    std::string why = parsed.error().message;
    if (size_t cut = why.find("; last read: "); cut != std::string::npos) why.resize(cut);
    return err("vmess: json: " + why);
  }
  Json j = parsed->is_null() ? Json::object() : std::move(*parsed);
  if (!j.is_object()) return err(std::string("vmess: json: expected an object, got ") + j.type_name());

  std::string address = text(j, "add");
  int64_t port = number(text(j, "port"));
  if (address.empty() || port == 0) return err("vmess: bad add/port");

  std::string scy = text(j, "scy");
  Json user = Json::object();
  user["id"] = text(j, "id");
  user["alterId"] = number(text(j, "aid"));
  user["security"] = scy.empty() ? "auto" : scy;

  std::string path = text(j, "path");
  // "fp" (uTLS) as the usual generators of these links write it, and the
  // URL links' names for the pin, the name check and ECH, which a
  // subscription's other formats carry for VMess too.
  Query query{{"path", path},          {"host", text(j, "host")}, {"sni", text(j, "sni")},
              {"serviceName", path},   {"alpn", text(j, "alpn")}, {"fp", text(j, "fp")},
              {"pcs", text(j, "pcs")}, {"vcn", text(j, "vcn")},   {"ech", text(j, "ech")}};
  std::string security = text(j, "tls") == "tls" ? "tls" : "";
  if (security == "tls" && !query["pcs"].empty() && !validCertPins(query["pcs"]))
    return err("vmess: bad pcs");
  std::string network = normalizeTransport(text(j, "net"));
  if (check && network == "kcp") {
    // Written by the usual generators of these links: mKCP's header type
    // under "type", its seed under "path".
    checkCoreTransport(network, security, Query{{"headerType", text(j, "type")}, {"seed", path}}, check);
  } else {
    checkCoreTransport(network, security, Query{}, check);
  }

  Json ob = vnextOutbound(tag, "vmess", address, port, std::move(user));
  ob["streamSettings"] = buildStream(network, security, query, address);
  return ob;
}

}  // namespace tovrask
