#include "subscription/formats/node_link.h"

#include "platform/json.h"
#include "platform/text.h"
#include "sharelink/decimal.h"
#include "subscription/formats/formats.h"

namespace tovrask {

namespace {

bool unreserved(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string base64(std::string_view s, bool urlSafe) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = urlSafe ? kURL : kStd;
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[k])); };
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
  }
  if (i < s.size()) {
    unsigned v = byte(i) << 16 | (i + 1 < s.size() ? byte(i + 1) << 8 : 0);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (i + 1 < s.size()) out += a[(v >> 6) & 63];
    // SIP002 writes base64url without padding; vmess bodies are padded.
    if (!urlSafe) out += i + 1 < s.size() ? "=" : "==";
  }
  return out;
}

std::string authority(const NodeSpec& n) {
  bool v6 = n.server.find(':') != std::string::npos;
  return (v6 ? "[" + n.server + "]" : n.server) + ":" + std::to_string(n.port);
}

// "?k=v&k=v" of the parameters that are set, in the order given.
class Params {
 public:
  Params& add(std::string_view key, std::string_view value) {
    if (value.empty()) return *this;
    out_ += out_.empty() ? "" : "&";
    out_ += key;
    out_ += '=';
    out_ += percentEncode(value);
    return *this;
  }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

void addSecurity(Params& p, const NodeSpec& n) {
  p.add("security", n.security);
  if (n.security.empty()) return;
  p.add("sni", n.sni).add("fp", n.fingerprint);
  if (n.security == "reality") p.add("pbk", n.publicKey).add("sid", n.shortId).add("spx", n.spiderX);
  p.add("alpn", joined(n.alpn)).add("pcs", n.pin).add("vcn", n.verifyName).add("ech", n.ech);
}

void addTransport(Params& p, const NodeSpec& n) {
  p.add("type", n.network.empty() ? "tcp" : n.network);
  p.add("path", n.path).add("host", n.host).add("serviceName", n.serviceName).add("mode", n.mode);
  p.add("extra", n.extra).add("headerType", n.headerType).add("seed", n.seed);
}

std::string fragment(const NodeSpec& n) { return "#" + percentEncode(n.name); }

std::string vlessLink(const NodeSpec& n) {
  Params p;
  p.add("encryption", n.encryption.empty() ? "none" : n.encryption).add("flow", n.flow);
  addSecurity(p, n);
  addTransport(p, n);
  return "vless://" + percentEncode(n.id) + "@" + authority(n) + "?" + p.text() + fragment(n);
}

std::string trojanLink(const NodeSpec& n) {
  Params p;
  addSecurity(p, n);
  addTransport(p, n);
  return "trojan://" + percentEncode(n.password) + "@" + authority(n) + "?" + p.text() + fragment(n);
}

// The base64 JSON object that vmess links carry; keys as they are written
// in the wild, "pcs" for the certificate pin as in the URL forms.
std::string vmessLink(const NodeSpec& n) {
  OrderedJson j = OrderedJson::object();
  j["v"] = "2";
  j["ps"] = n.name;
  j["add"] = n.server;
  j["port"] = std::to_string(n.port);
  j["id"] = n.id;
  j["aid"] = std::to_string(n.alterId);
  j["scy"] = n.cipher.empty() ? "auto" : n.cipher;
  j["net"] = n.network.empty() ? "tcp" : n.network;
  j["type"] = n.headerType.empty() ? "none" : n.headerType;
  j["host"] = n.host;
  j["path"] = !n.serviceName.empty() ? n.serviceName : n.path;
  j["tls"] = n.security == "tls" ? "tls" : "";
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("sni", n.sni);
  opt("alpn", joined(n.alpn));
  opt("fp", n.fingerprint);
  opt("pcs", n.pin);
  opt("mode", n.mode);
  return "vmess://" + base64(jsonDump(j, JsonStyle::Compact), false);
}

std::string ssLink(const NodeSpec& n) {
  std::string link = "ss://" + base64(n.cipher + ":" + n.password, true) + "@" + authority(n);
  if (!n.plugin.empty()) link += "?plugin=" + percentEncode(n.plugin);
  return link + fragment(n);
}

// AUTH: a "user:pass" auth keeps its first colon, so that the parser reads
// the same text back; everything else is encoded.
std::string hysteriaAuth(std::string_view auth) {
  size_t colon = auth.find(':');
  if (colon == std::string_view::npos) return percentEncode(auth);
  return percentEncode(auth.substr(0, colon)) + ":" + percentEncode(auth.substr(colon + 1));
}

std::string hysteria2Link(const NodeSpec& n) {
  Params p;
  p.add("sni", n.sni);
  if (!n.obfsPassword.empty()) p.add("obfs", "salamander").add("obfs-password", n.obfsPassword);
  p.add("pinSHA256", n.pin).add("mport", n.hopPorts).add("hop-interval", n.hopInterval);
  p.add("up", n.up).add("down", n.down);
  return "hysteria2://" + hysteriaAuth(n.password) + "@" + authority(n) + "/?" + p.text() + fragment(n);
}

}  // namespace

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string nodeLink(const NodeSpec& n) {
  if (n.protocol == "vless") return vlessLink(n);
  if (n.protocol == "vmess") return vmessLink(n);
  if (n.protocol == "trojan") return trojanLink(n);
  if (n.protocol == "shadowsocks") return ssLink(n);
  return hysteria2Link(n);
}

std::optional<int64_t> portNumber(std::string_view text) {
  auto v = readDecimal(trimSpace(text));
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return v;
}

bool linkableHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.find(':') != std::string_view::npos) {
    for (char c : host) {
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (unsigned char c : host) {
    if (c >= 0x80 || unreserved(c)) continue;
    if (std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<int64_t> durationSeconds(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return std::nullopt;
  if (auto plain = readDecimal(text)) return *plain >= 0 ? plain : std::nullopt;
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    auto v = readDecimal(text.substr(start, i - start));
    if (!v || i == text.size() || *v > 1000000) return std::nullopt;
    char unit = text[i++];
    int64_t scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 0;
    if (scale == 0) return std::nullopt;
    total += *v * scale;
  }
  return total;
}

std::string withEarlyData(std::string path, std::string_view maxEarlyData) {
  auto n = readDecimal(trimSpace(maxEarlyData));
  if (!n || *n <= 0) return path;
  if (path.empty()) path = "/";
  path += path.find('?') == std::string::npos ? "?ed=" : "&ed=";
  return path + std::to_string(*n);
}

bool truthText(std::string_view s) {
  std::string t = toLower(trimSpace(s));
  return t == "true" || t == "yes" || t == "on" || t == "1" || t == "y";
}

void addNode(const NodeSpec& n, SubBody& out) {
  if (!linkableHost(n.server) || n.port < 1 || n.port > 65535) {
    out.skip("unparsable link");
    return;
  }
  out.links.push_back(nodeLink(n));
}

}  // namespace tovrask
