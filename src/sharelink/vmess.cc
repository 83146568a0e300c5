// VMess links: "vmess://" and the base64 of a JSON object.

#include <cmath>
#include <cstdio>

#include "sharelink/decimal.h"
#include "sharelink/parsers.h"

namespace tovrask {

namespace {

// The members of the link's object that it is read by.
enum Field {
  kAdd,
  kPort,
  kId,
  kAid,
  kScy,
  kNet,
  kType,
  kHost,
  kPath,
  kTls,
  kSni,
  kAlpn,
  kFp,
  kPcs,
  kVcn,
  kEch
};
constexpr std::string_view kFieldNames[] = {"add",  "port", "id",  "aid",  "scy", "net", "type", "host",
                                            "path", "tls",  "sni", "alpn", "fp",  "pcs", "vcn",  "ech"};
constexpr int kFields = sizeof kFieldNames / sizeof kFieldNames[0];

// Reads the JSON text event by event, as the library's reader reads it
// (the same grammar and messages), keeping only the text of the top-level
// members above: strings as they are, numbers as their integer part,
// anything else empty; the last of a repeated member wins, as it does in
// the library's tree. No tree of the object is built.
class Fields final : public nlohmann::json_sax<Json> {
 public:
  explicit Fields(TextArena& text) : text_(text) {}

  std::string_view value[kFields];
  nlohmann::detail::value_t root = nlohmann::detail::value_t::discarded;
  std::string error;

  bool null() override { return scalar(nlohmann::detail::value_t::null, {}); }
  bool boolean(bool) override { return scalar(nlohmann::detail::value_t::boolean, {}); }
  bool number_integer(number_integer_t v) override {
    return scalar(nlohmann::detail::value_t::number_integer, decimal(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(nlohmann::detail::value_t::number_unsigned, decimal(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    double t = std::trunc(v);
    if (t == 0) return scalar(nlohmann::detail::value_t::number_float, "0");  // no "-0"
    char buf[400];  // the largest double has 309 integer digits
    int n = std::snprintf(buf, sizeof buf, "%.0f", t);
    return scalar(nlohmann::detail::value_t::number_float, text_.put(std::string_view(buf, n > 0 ? n : 0)));
  }
  bool string(string_t& v) override {
    // Only the members read are kept.
    bool kept = depth_ == 1 && field_ >= 0;
    return scalar(nlohmann::detail::value_t::string, kept ? text_.put(v) : std::string_view());
  }
  bool binary(binary_t&) override { return scalar(nlohmann::detail::value_t::binary, {}); }
  bool start_object(std::size_t) override { return open(nlohmann::detail::value_t::object); }
  bool key(string_t& k) override {
    field_ = -1;
    if (depth_ != 1) return true;
    for (int i = 0; i < kFields; ++i) {
      if (k == kFieldNames[i]) field_ = i;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(nlohmann::detail::value_t::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  template <class Int>
  std::string_view decimal(Int v) {
    return depth_ == 1 && field_ >= 0 ? text_.put(std::to_string(v)) : std::string_view();
  }
  bool scalar(nlohmann::detail::value_t type, std::string_view text) {
    if (depth_ == 0) root = type;
    if (depth_ == 1 && field_ >= 0) value[field_] = text;
    return true;
  }
  bool open(nlohmann::detail::value_t type) {
    // An object or list as a member's value reads as empty text.
    scalar(type, {});
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  TextArena& text_;
  size_t depth_ = 0;
  int field_ = -1;
};

int64_t number(std::string_view s) { return readDecimal(s).value_or(0); }

}  // namespace

Status parseVMess(std::string_view link, LinkRecord& r, LinkCheck* check) {
  r.protocol = LinkProtocol::VMess;
  std::string_view body = link;
  if (body.starts_with("vmess://")) body.remove_prefix(8);
  body = body.substr(0, body.find('#'));

  auto decoded = b64decode(body, r.text);
  if (!decoded) return err("vmess: base64 decode failed");
  // The reader quotes what it read last, which may be the user id: the
  // message reaches the log and the web page.
  auto jsonError = [](std::string why) {
    if (size_t cut = why.find("; last read: "); cut != std::string::npos) why.resize(cut);
    return err("vmess: json: " + why);
  };
  // Refused as jsonParse refuses it, so a link reads the same either way.
  if (jsonNestsTooDeep(*decoded)) {
    return jsonError("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  Fields f(r.text);
  if (!Json::sax_parse(decoded->begin(), decoded->end(), &f)) return jsonError(f.error);
  if (f.root != nlohmann::detail::value_t::object && f.root != nlohmann::detail::value_t::null) {
    Json kind(f.root);
    return err(std::string("vmess: json: expected an object, got ") + kind.type_name());
  }
  const auto& v = f.value;

  r.address = v[kAdd];
  r.port = number(v[kPort]);
  if (r.address.empty() || r.port == 0) return err("vmess: bad add/port");

  r.id = v[kId];
  r.alterId = number(v[kAid]);
  r.userSecurity = v[kScy].empty() ? std::string_view("auto") : v[kScy];

  // "fp" (uTLS) as the usual generators of these links write it, and the
  // URL links' names for the pin, the name check and ECH, which a
  // subscription's other formats carry for VMess too.
  StreamParams p;
  p.path = v[kPath];
  p.host = v[kHost];
  p.sni = v[kSni];
  p.serviceName = v[kPath];
  p.alpn = v[kAlpn];
  p.fp = v[kFp];
  p.pcs = v[kPcs];
  p.vcn = v[kVcn];
  p.ech = v[kEch];
  std::string_view security = v[kTls] == "tls" ? "tls" : "";
  if (security == "tls" && !p.pcs.empty() && !validCertPins(p.pcs)) return err("vmess: bad pcs");
  std::string_view network = normalizeTransport(v[kNet]);
  CoreTransport t;
  t.network = network;
  t.security = security;
  if (network == "kcp") {
    // Written by the usual generators of these links: mKCP's header type
    // under "type", its seed under "path".
    t.headerType = v[kType];
    t.seed = v[kPath];
  }
  checkCoreTransport(t, check);

  setStream(r, network, security, p, r.address);
  return {};
}

}  // namespace tovrask
