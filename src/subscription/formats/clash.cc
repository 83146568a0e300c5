// Clash / mihomo profiles: the entries of "proxies". Every scalar is read as
// text and converted per field (`port: "443"`, `tls: yes`).

#include <array>
#include <cctype>

#include "platform/text.h"
#include "subscription/formats/formats.h"

namespace tovrask {

namespace {

// Entries that are not proxies: counted as ignored.
constexpr std::array<std::string_view, 11> kClashNotProxies = {
    "direct", "reject",   "reject-drop", "pass",         "dns",   "compatible",
    "select", "url-test", "fallback",    "load-balance", "relay",
};

std::string text(const YNode& e, std::string_view key) {
  const YNode* v = e.get(key);
  return v && v->kind == YNode::Kind::Scalar ? v->text : "";
}

bool clashTruth(const YNode& e, std::string_view key) { return truthText(text(e, key)); }

std::vector<std::string> clashTexts(const YNode& e, std::string_view key) {
  std::vector<std::string> out;
  const YNode* v = e.get(key);
  if (!v) return out;
  if (v->kind == YNode::Kind::Scalar) {
    for (auto& s : split(v->text, ",")) {
      if (!trimSpace(s).empty()) out.emplace_back(trimSpace(s));
    }
  } else if (v->isSeq()) {
    for (const YNode& s : v->items) {
      if (s.kind == YNode::Kind::Scalar && !s.isNull()) out.push_back(s.text);
    }
  }
  return out;
}

const YNode& clashMap(const YNode& e, std::string_view key) {
  static const YNode kEmpty{YNode::Kind::Map, false, {}, {}};
  const YNode* v = e.get(key);
  return v && v->isMap() ? *v : kEmpty;
}

// mihomo's key names ("x-padding-bytes") as the core's ("xPaddingBytes";
// the core matches keys without regard to case).
std::string clashCamel(std::string_view kebab) {
  std::string out;
  bool up = false;
  for (char c : kebab) {
    if (c == '-') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

// A node of an entry as JSON: plain scalars that read as a truth value or
// a number become one, as YAML reads them.
Json clashToJson(const YNode& n) {
  if (n.isMap()) {
    Json o = Json::object();
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      if (n.items[i].kind == YNode::Kind::Scalar) o[n.items[i].text] = clashToJson(n.items[i + 1]);
    }
    return o;
  }
  if (n.isSeq()) {
    Json a = Json::array();
    for (const YNode& c : n.items) a.push_back(clashToJson(c));
    return a;
  }
  if (n.isNull()) return nullptr;
  if (n.plain) {
    if (n.text == "true" || n.text == "false") return n.text == "true";
    auto num = jsonParse(n.text);
    if (num && num->is_number()) return *num;
  }
  return n.text;
}

// xhttp-opts beyond path, host and mode: the core's "extra". The download
// and reuse settings are left out: their mihomo shape is not the core's,
// and a node the core refuses would sink the whole document.
std::string clashXhttpExtra(const YNode& opts) {
  Json extra = Json::object();
  for (size_t i = 0; i + 1 < opts.items.size(); i += 2) {
    const YNode& k = opts.items[i];
    if (k.kind != YNode::Kind::Scalar) continue;
    if (k.text == "path" || k.text == "host" || k.text == "mode" || k.text == "download-settings" ||
        k.text == "reuse-settings")
      continue;
    extra[clashCamel(k.text)] = clashToJson(opts.items[i + 1]);
  }
  return extra.empty() ? "" : jsonDump(extra, JsonStyle::Compact);
}

// The transport of a vless, vmess or trojan entry; a reason when the core
// has removed it.
const char* clashTransport(const YNode& e, NodeSpec& n) {
  std::string net = toLower(trimSpace(text(e, "network")));
  if (net.empty() || net == "tcp") {
    n.network = "tcp";
  } else if (net == "h2" || net == "http") {
    return "transport h2 removed";
  } else if (net == "ws") {
    const YNode& ws = clashMap(e, "ws-opts");
    n.network = clashTruth(ws, "v2ray-http-upgrade") ? "httpupgrade" : "ws";
    n.path = text(ws, "path");
    n.host = text(clashMap(ws, "headers"), "Host");
    if (n.network == "ws" && text(ws, "early-data-header-name") == "Sec-WebSocket-Protocol") {
      n.path = withEarlyData(n.path, text(ws, "max-early-data"));
    }
  } else if (net == "grpc") {
    n.network = "grpc";
    n.serviceName = text(clashMap(e, "grpc-opts"), "grpc-service-name");
  } else if (net == "xhttp") {
    const YNode& x = clashMap(e, "xhttp-opts");
    n.network = "xhttp";
    n.path = text(x, "path");
    n.host = text(x, "host");
    n.mode = text(x, "mode");
    n.extra = clashXhttpExtra(x);
  } else {
    n.network = net;  // the link parser decides
  }
  return nullptr;
}

// TLS, or REALITY with "reality-opts"; a reason for an unverified
// certificate without a pin.
const char* clashSecurity(const YNode& e, bool tls, NodeSpec& n) {
  n.sni = text(e, "servername");
  if (n.sni.empty()) n.sni = text(e, "sni");
  n.fingerprint = text(e, "client-fingerprint");
  if (const YNode* r = e.get("reality-opts"); r && r->isMap()) {
    n.security = "reality";
    n.publicKey = text(*r, "public-key");
    n.shortId = text(*r, "short-id");
    return nullptr;
  }
  if (!tls) return nullptr;
  n.security = "tls";
  n.alpn = clashTexts(e, "alpn");
  // "fingerprint" is the certificate's SHA-256, not the uTLS name.
  n.pin = text(e, "fingerprint");
  if (clashTruth(e, "skip-cert-verify") && n.pin.empty()) return "insecure TLS without a pin";
  return nullptr;
}

const char* clashShadowsocks(const YNode& e, NodeSpec& n) {
  n.protocol = "shadowsocks";
  n.cipher = text(e, "cipher");
  n.password = text(e, "password");
  std::string name = text(e, "plugin");
  if (name.empty()) return nullptr;
  const YNode& opts = clashMap(e, "plugin-opts");
  SsPlugin p;
  p.name = name;
  p.mode = text(opts, "mode");
  p.host = text(opts, "host");
  p.path = text(opts, "path");
  p.tls = clashTruth(opts, "tls");
  p.mux = clashTruth(opts, "mux");
  p.insecure = clashTruth(opts, "skip-cert-verify") && text(opts, "fingerprint").empty();
  for (size_t i = 0; i + 1 < opts.items.size(); i += 2) {
    const YNode& k = opts.items[i];
    const YNode& v = opts.items[i + 1];
    if (k.kind != YNode::Kind::Scalar || v.kind != YNode::Kind::Scalar) continue;
    p.other += (p.other.empty() ? "" : ";") + k.text + "=" + v.text;
  }
  return applySsPlugin(p, n);
}

void clashHysteria2(const YNode& e, NodeSpec& n) {
  n.protocol = "hysteria2";
  n.password = text(e, "password");
  n.sni = text(e, "sni");
  n.pin = text(e, "fingerprint");
  std::string ports = text(e, "ports");
  for (char c : ports) {
    if (c != ' ') n.hopPorts += c == '/' ? ',' : c;
  }
  n.hopInterval = trimSpace(text(e, "hop-interval"));
  n.up = trimSpace(text(e, "up"));
  n.down = trimSpace(text(e, "down"));
  if (toLower(text(e, "obfs")) == "salamander") n.obfsPassword = text(e, "obfs-password");
}

}  // namespace

void clashEntry(const YNode& e, SubBody& out) {
  if (!e.isMap()) {
    out.skip("unparsable link");
    return;
  }
  std::string type = toLower(trimSpace(text(e, "type")));
  if (type.empty()) {
    out.skip("unparsable link");
    return;
  }
  for (auto t : kClashNotProxies) {
    if (type == t) {
      ++out.ignored;
      return;
    }
  }
  NodeSpec n;
  n.name = text(e, "name");
  n.server = trimSpace(text(e, "server"));
  n.port = portNumber(text(e, "port")).value_or(0);
  const char* reason = nullptr;
  if (type == "vless" || type == "vmess" || type == "trojan") {
    n.protocol = type;
    n.id = text(e, "uuid");
    n.password = text(e, "password");
    n.flow = text(e, "flow");
    n.encryption = text(e, "encryption");
    n.cipher = text(e, "cipher");
    n.alterId = portNumber(text(e, "alterId")).value_or(0);
    reason = clashTransport(e, n);
    if (!reason) reason = clashSecurity(e, type == "trojan" || clashTruth(e, "tls"), n);
  } else if (type == "ss") {
    reason = clashShadowsocks(e, n);
  } else if (type == "hysteria2" || type == "hy2") {
    clashHysteria2(e, n);
    // Without a port of its own the server listens on the first of its
    // hop ports; 443 otherwise.
    if (n.port == 0 && text(e, "port").empty()) {
      n.port = portNumber(n.hopPorts.substr(0, n.hopPorts.find_first_of(",-"))).value_or(443);
    }
    if (clashTruth(e, "skip-cert-verify") && n.pin.empty()) reason = "insecure TLS without a pin";
  } else {
    out.skip("unsupported type ", type);
    return;
  }
  if (reason) {
    out.skip(reason);
    return;
  }
  addNode(n, out);
}

YNode yamlFromJson(const Json& j) {
  YNode n;
  if (j.is_object()) {
    n.kind = YNode::Kind::Map;
    for (const auto& [k, v] : j.items()) {
      n.items.push_back(YNode{YNode::Kind::Scalar, false, k, {}});
      n.items.push_back(yamlFromJson(v));
    }
  } else if (j.is_array()) {
    n.kind = YNode::Kind::Seq;
    for (const auto& v : j) n.items.push_back(yamlFromJson(v));
  } else if (j.is_string()) {
    n.text = j.get<std::string>();
  } else if (j.is_null()) {
    n.plain = true;
  } else {
    n.plain = true;
    n.text = j.dump();
  }
  return n;
}

namespace {

class ClashVisitor final : public YamlVisitor {
 public:
  explicit ClashVisitor(SubBody& out) : out_(out) {}

  Read rootKey(std::string_view key) override {
    if (key == "proxies") {
      proxies_ = true;
      return Read::Elements;
    }
    if (key == "proxy-providers") {
      providers_ = true;
      return Read::Keys;
    }
    return Read::Skip;
  }
  void element(std::string_view, YamlElement&& e) override {
    if (e.state == YamlElement::State::Alias) {
      out_.skip("yaml alias");
    } else if (e.state == YamlElement::State::TooLarge) {
      out_.skip("unparsable link");
    } else {
      clashEntry(e.node, out_);
    }
  }
  // A provider is a list fetched from elsewhere, not a proxy of this body.
  void mapKey(std::string_view, std::string_view) override { ++out_.ignored; }

  bool providersOnly() const { return providers_ && !proxies_; }

 private:
  SubBody& out_;
  bool proxies_ = false;
  bool providers_ = false;
};

}  // namespace

Status readClash(std::string_view text, SubBody& out) {
  out.format = kFormatClash;
  ClashVisitor v(out);
  if (auto st = yamlWalk(text, v); !st) return st;
  if (v.providersOnly()) out.note = "a profile without inline proxies; its proxy-providers are not fetched";
  return {};
}

}  // namespace tovrask
