// The body formats: each sample of a provider's body gives exactly these
// links (the forms the link parser reads back), skip reasons and counts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "subscription/body.h"
#include "subscription/formats/formats.h"
#include "subscription/identity.h"
#include "subscription/reconcile.h"

namespace tovrask {
namespace {

using Reasons = std::map<std::string, int64_t>;

constexpr const char* kClashSample = R"(mixed-port: 7890
proxies:
  - {name: "JP 01", type: vless, server: jp1.example.net, port: 443, uuid: 6f2c1b1e-2f5a-4c7d-9a53-1c2d3e4f5a6b, network: tcp, tls: true, flow: xtls-rprx-vision, servername: www.example.com, client-fingerprint: chrome, reality-opts: {public-key: Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw, short-id: 6ba85179}}
  - {name: "US 02", type: trojan, server: 203.0.113.7, port: 8443, password: tr-secret, sni: cdn.example.org, network: ws, ws-opts: {path: /tr, headers: {Host: cdn.example.org}}}
  - name: "HK hy2 hop"
    type: hysteria2
    server: hk.example.net
    port: 443
    ports: 20000-40000
    hop-interval: 30
    password: hy-secret
    up: 50
    obfs: salamander
    obfs-password: ob-secret
    sni: hk.example.net
  - {name: "old h2", type: vmess, server: 192.0.2.9, port: 443, uuid: 11111111-2222-4333-8444-555555555555, alterId: 0, cipher: auto, tls: true, network: h2, h2-opts: {host: [h2.example.net], path: /h2}}
  - {name: "obfs ss", type: ss, server: 192.0.2.10, port: 8389, cipher: aes-256-gcm, password: p, plugin: obfs, plugin-opts: {mode: http, host: example.com}}
  - {name: "tuic", type: tuic, server: 192.0.2.11, port: 443, uuid: 22222222-3333-4444-8555-666666666666, password: t}
proxy-groups:
  - {name: PROXY, type: select, proxies: ["JP 01", "HK hy2 hop"]}
rules:
  - MATCH,PROXY
)";

constexpr const char* kSingBoxSample = R"({"outbounds": [
  {"type": "selector", "tag": "proxy", "outbounds": ["de-1", "nl-2"]},
  {"type": "vless", "tag": "de-1", "server": "de.example.net", "server_port": 443, "uuid": "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f", "flow": "xtls-rprx-vision",
   "tls": {"enabled": true, "server_name": "www.example.com", "utls": {"enabled": true, "fingerprint": "chrome"},
           "reality": {"enabled": true, "public_key": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "short_id": "6ba85179"}}},
  {"type": "hysteria2", "tag": "nl-2", "server": "nl.example.net", "server_ports": ["20000:40000"], "hop_interval": "30s",
   "password": "hy-secret", "obfs": {"type": "salamander", "password": "ob"}, "tls": {"enabled": true, "server_name": "nl.example.net"}},
  {"type": "vmess", "tag": "fr-3", "server": "198.51.100.30", "server_port": 80, "uuid": "4d5e6f70-8192-4a3b-9c4d-5e6f708192a3", "security": "auto",
   "transport": {"type": "ws", "path": "/vm", "headers": {"Host": "cdn.example.org"}}},
  {"type": "direct", "tag": "direct"}
], "endpoints": [{"type": "wireguard", "tag": "wg"}]}
)";

constexpr const char* kSip008Sample = R"({"version": 1, "servers": [
  {"id": "27b8a625-4f4b-4428-9f0f-8a2317db7c79", "remarks": "Tokyo", "server": "198.51.100.40", "server_port": 8388, "password": "p1", "method": "chacha20-ietf-poly1305"},
  {"id": "7842c068-c667-41f2-8f7d-04feece3cb67", "remarks": "ws plugin", "server": "ss.example.net", "server_port": 443, "password": "p2", "method": "aes-128-gcm",
   "plugin": "v2ray-plugin", "plugin_opts": "mode=websocket;host=ss.example.net;path=/ss;tls"}
], "bytes_used": 274877906944, "bytes_remaining": 824633720832}
)";

constexpr const char* kCoreJsonSample = R"([
 {"remarks": "Frankfurt", "dns": {"servers": ["1.1.1.1"]}, "inbounds": [{"port": 10808, "protocol": "socks"}],
  "outbounds": [
   {"tag": "proxy", "protocol": "vless",
    "settings": {"vnext": [{"address": "fra.example.net", "port": 443, "users": [{"id": "5e6f7081-92a3-4b4c-8d5e-6f708192a3b4", "encryption": "none"}]}]},
    "streamSettings": {"network": "xhttp", "security": "tls", "tlsSettings": {"serverName": "fra.example.net", "fingerprint": "chrome"},
                       "xhttpSettings": {"path": "/xh", "mode": "auto", "extra": {"xPaddingBytes": "100-1000"}}}},
   {"tag": "direct", "protocol": "freedom"}, {"tag": "block", "protocol": "blackhole"}]},
 {"remarks": "via jump", "outbounds": [
   {"tag": "proxy", "protocol": "trojan", "settings": {"servers": [{"address": "exit.example.net", "port": 443, "password": "t"}]},
    "streamSettings": {"network": "tcp", "security": "tls", "sockopt": {"dialerProxy": "jump"}}},
   {"tag": "jump", "protocol": "shadowsocks", "settings": {"servers": [{"address": "198.51.100.50", "port": 8388, "method": "aes-128-gcm", "password": "j"}]}}]}
]
)";

// The readers alone: the links they write, before the link parser sees them.
SubBody entries(std::string_view body) {
  SubBody out;
  std::string_view t = body.substr(body.find_first_not_of(" \n"));
  Status st = t.front() == '{' || t.front() == '[' ? readJsonBody(t, out) : readClash(t, out);
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
  return out;
}

struct Want {
  std::string format;
  std::vector<std::string> links;
  Reasons skipped;
  int64_t ignored = 0;
};

void expectBody(const SubBody& got, const Want& want, const std::string& what) {
  EXPECT_EQ(got.format, want.format) << what;
  EXPECT_EQ(got.links, want.links) << what;
  EXPECT_EQ(got.skipped, want.skipped) << what;
  EXPECT_EQ(got.ignored, want.ignored) << what;
}

TEST(BodyFormats, SamplesGiveTheirNodesAndReasons) {
  struct Case {
    const char* what;
    const char* body;
    Want want;
  } cases[] = {
      {"clash",
       kClashSample,
       {"clash",
        {"vless://"
         "6f2c1b1e-2f5a-4c7d-9a53-1c2d3e4f5a6b@jp1.example.net:443?encryption=none&flow=xtls-rprx-vision"
         "&security=reality&sni=www.example.com&fp=chrome&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"
         "&sid=6ba85179&type=tcp#JP%2001",
         "trojan://tr-secret@203.0.113.7:8443?security=tls&sni=cdn.example.org&type=ws&path=%2Ftr"
         "&host=cdn.example.org#US%2002",
         "hysteria2://hy-secret@hk.example.net:443/"
         "?sni=hk.example.net&obfs=salamander&obfs-password=ob-secret"
         "&mport=20000-40000&hop-interval=30&up=50#HK%20hy2%20hop"},
        {{"transport h2 removed", 1}, {"ss plugin obfs", 1}, {"unsupported type tuic", 1}},
        0}},
      {"sing-box",
       kSingBoxSample,
       {"sing-box",
        {"vless://"
         "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f@de.example.net:443?encryption=none&flow=xtls-rprx-vision"
         "&security=reality&sni=www.example.com&fp=chrome&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"
         "&sid=6ba85179&type=tcp#de-1",
         // No server_port beside server_ports: the first hop port.
         "hysteria2://hy-secret@nl.example.net:20000/?sni=nl.example.net&obfs=salamander&obfs-password=ob"
         "&mport=20000-40000&hop-interval=30#nl-2",
         // {"v":"2","ps":"fr-3","add":"198.51.100.30","port":"80","id":"4d5e6f70-8192-4a3b-9c4d-5e6f708192a3",
         //  "aid":"0","scy":"auto","net":"ws","type":"none","host":"cdn.example.org","path":"/vm","tls":""}
         "vmess://eyJ2IjoiMiIsInBzIjoiZnItMyIsImFkZCI6IjE5OC41MS4xMDAuMzAiLCJwb3J0IjoiODAiLCJpZCI6IjRkNWU2Zj"
         "cwLTgxOTItNGEzYi05YzRkLTVlNmY3MDgxOTJhMyIsImFpZCI6IjAiLCJzY3kiOiJhdXRvIiwibmV0Ijoid3MiLCJ0eXBlIjoi"
         "bm9uZSIsImhvc3QiOiJjZG4uZXhhbXBsZS5vcmciLCJwYXRoIjoiL3ZtIiwidGxzIjoiIn0="},
        {{"unsupported type wireguard", 1}},
        2}},
      {"sip008",
       kSip008Sample,
       {"sip008",
        {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwMQ@198.51.100.40:8388#Tokyo",
         "ss://YWVzLTEyOC1nY206cDI@ss.example.net:443?plugin=v2ray-plugin%3Bmode%3Dwebsocket"
         "%3Bhost%3Dss.example.net%3Bpath%3D%2Fss%3Btls#ws%20plugin"},
        {},
        0}},
      {"core-json",
       kCoreJsonSample,
       {"core-json",
        {"vless://5e6f7081-92a3-4b4c-8d5e-6f708192a3b4@fra.example.net:443?encryption=none&security=tls"
         "&sni=fra.example.net&fp=chrome&type=xhttp&path=%2Fxh&mode=auto"
         "&extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%7D#Frankfurt"},
        {{"chain in body", 1}},
        2}},
  };
  for (const auto& c : cases) expectBody(entries(c.body), c.want, c.what);

  // SIP008's traffic figures are a usage record.
  SubBody sip = entries(kSip008Sample);
  ASSERT_TRUE(sip.usage);
  EXPECT_EQ(*sip.usage, (SubUserinfo{0, 274877906944, 1099511627776, 0, 824633720832, "", 0}));
}

// One entry of a profile and the one link or reason it gives.
TEST(BodyFormats, ClashEntries) {
  struct Case {
    const char* entry;
    const char* link;    // or
    const char* reason;  // or ignored when both are null
  } cases[] = {
      // Scalars as text: a quoted port, "yes", a list written as text.
      {"{name: a, type: vless, server: h.example, port: \"443\", uuid: u-1, tls: yes, servername: s.example, "
       "alpn: [h2, http/1.1], client-fingerprint: firefox}",
       "vless://u-1@h.example:443?encryption=none&security=tls&sni=s.example&fp=firefox&alpn=h2%2Chttp%2F1.1"
       "&type=tcp#a",
       nullptr},
      {"{name: b, type: trojan, server: h, port: 443, password: p, skip-cert-verify: true}", nullptr,
       "insecure TLS without a pin"},
      // The certificate's hash pins it instead.
      {"{name: b, type: trojan, server: h, port: 443, password: \"p@ss word\", skip-cert-verify: true, "
       "fingerprint: \"AA:BB\", sni: t.example}",
       "trojan://p%40ss%20word@h:443?security=tls&sni=t.example&pcs=AA%3ABB&type=tcp#b", nullptr},
      {"{name: c, type: vless, server: 2001:db8::1, port: 80, uuid: u, network: ws, ws-opts: {path: /p, "
       "headers: {Host: cdn.example}, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}}",
       "vless://u@[2001:db8::1]:80?encryption=none&type=ws&path=%2Fp%3Fed%3D2048&host=cdn.example#c",
       nullptr},
      {"{name: d, type: vless, server: h, port: 80, uuid: u, network: ws, ws-opts: {path: /u, "
       "v2ray-http-upgrade: true}}",
       "vless://u@h:80?encryption=none&type=httpupgrade&path=%2Fu#d", nullptr},
      {"{name: e, type: trojan, server: h, port: 443, password: p, network: grpc, "
       "grpc-opts: {grpc-service-name: svc}}",
       "trojan://p@h:443?security=tls&type=grpc&serviceName=svc#e", nullptr},
      // mihomo's names of the further settings as the core's; download
      // settings of another shape left out.
      {"{name: f, type: vless, server: h, port: 443, uuid: u, encryption: mlkem768x25519plus.native.0rtt.x, "
       "network: xhttp, xhttp-opts: {path: /x, mode: auto, x-padding-bytes: \"100-1000\", "
       "no-grpc-header: true, download-settings: {server: d}}}",
       "vless://u@h:443?encryption=mlkem768x25519plus.native.0rtt.x&type=xhttp&path=%2Fx&mode=auto"
       "&extra=%7B%22noGrpcHeader%22%3Atrue%2C%22xPaddingBytes%22%3A%22100-1000%22%7D#f",
       nullptr},
      {"{name: g, type: vmess, server: h, port: 443, uuid: u, network: h2}", nullptr, "transport h2 removed"},
      {"{name: g, type: vless, server: h, port: 443, uuid: u, network: http}", nullptr,
       "transport h2 removed"},
      {"{name: s, type: ss, server: h, port: 8388, cipher: aes-128-gcm, password: p, plugin: v2ray-plugin, "
       "plugin-opts: {mode: websocket, host: w.example, path: /ws, tls: true}}",
       "ss://"
       "YWVzLTEyOC1nY206cA@h:8388?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Bhost%3Dw.example%3Bpath%3D%2Fws"
       "%3Btls#s",
       nullptr},
      {"{name: s, type: ss, server: h, port: 8388, cipher: aes-128-gcm, password: p, plugin: v2ray-plugin, "
       "plugin-opts: {mode: websocket, mux: true}}",
       nullptr, "ss plugin mux"},
      {"{name: s, type: ss, server: h, port: 8388, cipher: aes-128-gcm, password: p, plugin: obfs}", nullptr,
       "ss plugin obfs"},
      // Without a port the first hop port; "user:pass" keeps its colon.
      {"{name: y, type: hy2, server: h, ports: \"1000,2000-3000\", password: \"u:p/w\", hop-interval: 15-30, "
       "down: 100 Mbps, fingerprint: \"ab:cd\"}",
       "hysteria2://u:p%2Fw@h:1000/?pinSHA256=ab%3Acd&mport=1000%2C2000-3000&hop-interval=15-30"
       "&down=100%20Mbps#y",
       nullptr},
      {"{name: y, type: hysteria2, server: h, port: 443, password: p, skip-cert-verify: true}", nullptr,
       "insecure TLS without a pin"},
      {"{name: t, type: tuic, server: h, port: 443}", nullptr, "unsupported type tuic"},
      {"{name: t, type: \"Odd Type/1\", server: h, port: 443}", nullptr, "unsupported type odd?type?1"},
      {"abcde", nullptr, "unparsable link"},
      {"{name: n, server: h, port: 443}", nullptr, "unparsable link"},
      {"{name: n, type: trojan, port: 443, password: p}", nullptr, "unparsable link"},
      {"{name: n, type: trojan, server: h, port: 70000, password: p}", nullptr, "unparsable link"},
      {"{name: n, type: trojan, server: \"h/x?y\", port: 443, password: p}", nullptr, "unparsable link"},
      {"{name: PROXY, type: select, proxies: [a]}", nullptr, nullptr},
      {"{name: direct, type: direct}", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SubBody out = entries(std::string("proxies:\n  - ") + c.entry + "\n");
    Want want{"clash", {}, {}, 0};
    if (c.link) want.links = {c.link};
    if (c.reason) want.skipped = {{c.reason, 1}};
    if (!c.link && !c.reason) want.ignored = 1;
    expectBody(out, want, c.entry);
  }
}

// Anchors: resolved from what the walk has seen, within a budget; an alias
// it cannot expand costs its entry ("yaml alias"), not the profile.
TEST(BodyFormats, ClashAliases) {
  const std::string node = "ss://YWVzLTEyOC1nY206cA@h:1#";
  std::string body =
      "base: &base {type: ss, server: h, port: 1, cipher: aes-128-gcm, password: p}\n"
      "pw: &pw p\n"
      "proxies:\n"
      "  - {<<: *base, name: m}\n"
      "  - &own {name: o, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: *pw}\n"
      "  - *own\n"
      "  - {<<: *missing, name: x}\n"
      "  - *bomb9\n";
  // Each level is ten of the one below: 10^9 nodes if expanded.
  std::string bomb = "b0: &bomb0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*bomb" + std::to_string(i - 1);
    bomb += "b" + std::to_string(i) + ": &bomb" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) bomb += ", " + prev;
    bomb += "]\n";
  }
  expectBody(entries(bomb + body), {"clash", {node + "m", node + "o", node + "o"}, {{"yaml alias", 2}}, 0},
             "aliases");
}

// The bounds of the readers and the errors of bodies that are not what
// they look like.
TEST(BodyFormats, UnreadableBodies) {
  std::string deepYaml = "proxies:\n  - " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  std::string deepJson = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {deepYaml, "yaml: nested deeper than 32 levels"},
      {"proxies:\n  - {name: a, type: ss\n  - x\n",
       "yaml: did not find expected ',' or '}' at line 4 (while parsing a flow mapping at line 2)"},
      {"proxies:\n  - {name: \"a\xff\"}\n", "yaml: invalid leading UTF-8 octet at byte 22"},
      {"proxies: nodes\n", "yaml: \"proxies\" is not a list"},
      {deepJson, "JSON: nested deeper than 64 levels"},
      {"{\"error\": \"expired\"}", "JSON: no servers, outbounds or proxies of a subscription"},
      {"{\"outbounds\": [{\"type\": \"vless\"",
       "JSON: parse error at line 1, column 32: syntax error while parsing object - unexpected end of input; "
       "expected '}'"},
  };
  for (const auto& c : cases) {
    auto r = ReadSubscriptionBody(c.body);
    ASSERT_FALSE(r) << c.body.substr(0, 40);
    EXPECT_EQ(r.error().message, c.error) << c.body.substr(0, 40);
  }
}

std::string b64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : s) {
    v = v << 8 | c;
    for (bits += 8; bits >= 6; bits -= 6) out += a[(v >> (bits - 6)) & 63];
  }
  if (bits > 0) out += a[(v << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  // Wrapped as some providers wrap it.
  for (size_t at = 76; at < out.size(); at += 77) out.insert(at, "\n");
  return out;
}

// Telling the formats apart, on the whole reader.
TEST(BodyFormats, TellsTheFormatsApart) {
  const std::string trojan = "trojan://p@h.example:443#T";
  const std::string clash =
      "port: 7890\nproxies:\n  - {name: T, type: trojan, server: h.example, port: 443, password: p}\n";
  const std::string sip =
      R"({"servers": [{"remarks": "S", "server": "h.example", "server_port": 1, "method": "aes-128-gcm", "password": "p"}]})";
  const std::string sipLink = "ss://YWVzLTEyOC1nY206cA@h.example:1#S";
  const std::string clashLink = "trojan://p@h.example:443?security=tls&type=tcp#T";
  struct Case {
    const char* what;
    std::string body;
    Want want;
    std::string note;
  } cases[] = {
      {"empty", " \r\n\t", {"empty", {}, {}, 0}, ""},
      {"BOM and white space around JSON", "\xEF\xBB\xBF \n" + sip + "\n", {"sip008", {sipLink}, {}, 0}, ""},
      {"base64 of links", b64(trojan + "\n"), {"links", {trojan}, {}, 0}, ""},
      {"base64 of a profile", b64(clash), {"clash", {clashLink}, {}, 0}, ""},
      {"base64 of JSON", b64(sip), {"sip008", {sipLink}, {}, 0}, ""},
      {"a profile as JSON",
       R"({"proxies": [{"name": "T", "type": "trojan", "server": "h.example", "port": 443, "password": "p"}]})",
       {"clash", {clashLink}, {}, 0},
       ""},
      // JSON is YAML too: read as JSON first, it is no empty profile.
      {"sing-box",
       R"({"outbounds": [{"type": "trojan", "tag": "T", "server": "h.example", "server_port": 443, "password": "p", "tls": {"enabled": true}}]})",
       {"sing-box", {"trojan://p@h.example:443?security=tls&type=tcp#T"}, {}, 0},
       ""},
      {"providers only",
       "proxy-providers:\n  a: {type: http, url: \"http://x\"}\n  b: {type: file, path: ./b.yaml}\nrules: "
       "[]\n",
       {"clash", {}, {}, 2},
       "a profile without inline proxies; its proxy-providers are not fetched"},
      {"html",
       "<!DOCTYPE html><html><body>Log in</body></html>",
       {"html", {}, {}, 0},
       "a web page, not a subscription; a login or captcha page?"},
      {"plain lines",
       "# comment\r\n" + trojan + "\r\nsome text\r\nhysteria3://x@y:1\r\nTUIC://z\r\nvless://bad\r\n",
       {"links",
        {trojan},
        {{"unknown scheme hysteria3", 1}, {"unknown scheme tuic", 1}, {"unparsable link", 1}},
        0},
       ""},
      // JSON that does not parse may still be a list of links.
      {"brackets then links", "[Proxy]\n" + trojan + "\n", {"links", {trojan}, {}, 0}, ""},
  };
  for (const auto& c : cases) {
    auto r = ReadSubscriptionBody(c.body);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    expectBody(*r, c.want, c.what);
    EXPECT_EQ(r->note, c.note) << c.what;
  }
}

// The provider's words in a reason are bounded, and so is their number.
TEST(BodyFormats, ReasonsAreBounded) {
  std::string body = "proxies:\n";
  for (int i = 0; i < 40; ++i) body += "  - {type: t" + std::to_string(i) + "}\n";
  body += "  - {type: " + std::string(1 << 20, 'x') + "}\n";
  SubBody out = entries(body);
  EXPECT_EQ(out.skipped.size(), 33u);  // 32 and "other"
  EXPECT_EQ(out.skipped["unsupported type other"], 9);
  EXPECT_EQ(out.skipped["unsupported type t0"], 1);
}

// One sing-box outbound, or one core configuration, and the one link or
// reason it gives.
TEST(BodyFormats, SingBoxAndCoreJsonEntries) {
  struct Case {
    std::string body;
    const char* link;
    const char* reason;
  } cases[] = {
      {R"({"outbounds": [{"type": "vless", "tag": "a", "server": "h", "server_port": 443, "uuid": "u",
          "transport": {"type": "http", "path": "/h"}}]})",
       nullptr, "transport h2 removed"},
      {R"({"outbounds": [{"type": "vless", "tag": "a", "server": "h", "server_port": 443, "uuid": "u",
          "transport": {"type": "quic"}}]})",
       nullptr, "transport quic removed"},
      {R"({"outbounds": [{"type": "trojan", "tag": "a", "server": "h", "server_port": 443, "password": "p",
          "tls": {"enabled": true, "insecure": true}}]})",
       nullptr, "insecure TLS without a pin"},
      {R"({"outbounds": [{"type": "vmess", "tag": "a", "server": "h", "server_port": "443", "uuid": "u",
          "alter_id": 0, "transport": {"type": "httpupgrade", "host": "w", "path": "/u"}}]})",
       // {"v":"2","ps":"a","add":"h","port":"443","id":"u","aid":"0","scy":"auto","net":"httpupgrade",
       //  "type":"none","host":"w","path":"/u","tls":""}
       "vmess://"
       "eyJ2IjoiMiIsInBzIjoiYSIsImFkZCI6ImgiLCJwb3J0IjoiNDQzIiwiaWQiOiJ1IiwiYWlkIjoiMCIsInNjeSI6ImF1dG8i"
       "LCJuZXQiOiJodHRwdXBncmFkZSIsInR5cGUiOiJub25lIiwiaG9zdCI6InciLCJwYXRoIjoiL3UiLCJ0bHMiOiIifQ==",
       nullptr},
      {R"({"outbounds": [{"type": "shadowsocks", "tag": "a", "server": "h", "server_port": 1, "method": "aes-128-gcm",
          "password": "p", "plugin": "obfs-local", "plugin_opts": "obfs=http"}]})",
       nullptr, "ss plugin obfs"},
      {R"({"outbounds": [{"type": "hysteria2", "tag": "a", "server": "h", "server_port": 8443, "password": "p",
          "up_mbps": 30, "hop_interval": "1m", "tls": {"enabled": true, "server_name": "s"}}]})",
       "hysteria2://p@h:8443/?sni=s&hop-interval=60&up=30#a", nullptr},
      {R"({"outbounds": [{"type": "tuic", "tag": "a"}]})", nullptr, "unsupported type tuic"},
      // One configuration as an object; the pin makes an unverified
      // certificate safe; "sockopt" never reaches the link.
      {R"({"remarks": "R", "outbounds": [{"tag": "proxy", "protocol": "trojan",
          "settings": {"servers": [{"address": "h", "port": 443, "password": "p"}]},
          "streamSettings": {"network": "ws", "security": "tls", "wsSettings": {"path": "/w", "headers": {"Host": "c"}},
            "tlsSettings": {"serverName": "s", "allowInsecure": true, "pinnedPeerCertSha256": "ab"},
            "sockopt": {"mark": 1, "interface": "wan"}}}]})",
       "trojan://p@h:443?security=tls&sni=s&pcs=ab&type=ws&path=%2Fw&host=c#R", nullptr},
      {R"([{"remarks": "R", "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "h", "port": 443,
          "users": [{"id": "u"}]}]}, "streamSettings": {"security": "tls", "tlsSettings": {"allowInsecure": true}}}]}])",
       nullptr, "insecure TLS without a pin"},
      {R"([{"remarks": "R", "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "h", "port": 443,
          "users": [{"id": "u"}]}]}, "streamSettings": {"network": "kcp", "kcpSettings": {"header": {"type": "wechat-video"}, "seed": "s"}}}]}])",
       "vless://u@h:443?encryption=none&type=kcp&headerType=wechat-video&seed=s#R", nullptr},
      {R"([{"remarks": "R", "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "h", "port": 443,
          "users": [{"id": "u"}]}]}, "streamSettings": {"network": "h2"}}]}])",
       nullptr, "transport h2 removed"},
      {R"([{"remarks": "R", "outbounds": [{"protocol": "socks", "settings": {}}]}])", nullptr,
       "unsupported type socks"},
      {R"([{"remarks": "R", "outbounds": [{"protocol": "hysteria", "settings": {"version": 2, "address": "h", "port": 443},
          "streamSettings": {"network": "hysteria", "security": "tls", "tlsSettings": {"serverName": "s"},
            "hysteriaSettings": {"version": 2, "auth": "a"},
            "finalmask": {"udp": [{"type": "salamander", "settings": {"password": "o"}}],
              "quicParams": {"udpHop": {"ports": "2000-3000", "interval": "5-10"}, "brutalUp": "50 mbps"}}}}]}])",
       "hysteria2://a@h:443/?sni=s&obfs=salamander&obfs-password=o&mport=2000-3000&hop-interval=5-10"
       "&up=50%20mbps#R",
       nullptr},
  };
  for (const auto& c : cases) {
    SubBody out = entries(c.body);
    std::vector<std::string> links;
    if (c.link) links.push_back(c.link);
    Reasons reasons;
    if (c.reason) reasons[c.reason] = 1;
    EXPECT_EQ(out.links, links) << c.body;
    EXPECT_EQ(out.skipped, reasons) << c.body;
  }
}

// The samples through the whole reader, link checks included: each gives
// exactly its nodes and reasons.
TEST(BodyFormats, SamplesThroughTheWholeReader) {
  const std::string hy2Links =
      "hysteria2://hy-secret@hk.example.net:443/"
      "?sni=hk.example.net&obfs=salamander&obfs-password=ob#HK%20hy2\n"
      "hy2://user:pass@198.51.100.60:443,20000-40000/?insecure=1&pinSHA256="
      "9a4f11223344556677889900aabbccddeeff00112233445566778899aabbcc01#hop+pinned\n"
      "hysteria2://hy-secret@nl.example.net/?insecure=1#insecure-no-pin\n";
  struct Case {
    const char* what;
    std::string body;
    size_t nodes;
    Reasons skipped;
    int64_t ignored;
  } cases[] = {
      {"clash",
       kClashSample,
       3,
       {{"transport h2 removed", 1}, {"ss plugin obfs", 1}, {"unsupported type tuic", 1}},
       0},
      {"sing-box", kSingBoxSample, 3, {{"unsupported type wireguard", 1}}, 2},
      {"sip008", kSip008Sample, 2, {}, 0},
      {"core-json", kCoreJsonSample, 1, {{"chain in body", 1}}, 2},
      {"hysteria2 links", hy2Links, 2, {{"insecure TLS without a pin", 1}}, 0},
      // Links that parse but that the core refuses are counted, not kept.
      {"links the core refuses",
       "vless://u@h.example:443?type=h2#a\nvless://u@h.example:443?type=quic#b\n"
       "trojan://p@h.example:443?security=tls&insecure=1#c\nvless://u@h.example:443?type=xhttp&extra=%7B#d\n"
       "trojan://p@h.example:443#e\n",
       1,
       {{"transport h2 removed", 1},
        {"transport quic removed", 1},
        {"insecure TLS without a pin", 1},
        {"bad xhttp extra", 1}},
       0},
  };
  for (const auto& c : cases) {
    auto r = ReadSubscriptionBody(c.body);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(r->links.size(), c.nodes) << c.what;
    EXPECT_EQ(r->keys.size(), r->links.size()) << c.what;
    EXPECT_EQ(r->skipped, c.skipped) << c.what;
    EXPECT_EQ(r->ignored, c.ignored) << c.what;
  }
}

// A provider picks the format by User-Agent, and users change theirs: the
// same server served as a share link or in any format is the same node, so
// it keeps its fingerprint and first sighting across the switch.
TEST(NodeIdentity, SameNodeInEveryFormat) {
  struct Case {
    const char* what;
    const char* link;  // the node as a provider's share link
    const char* body;  // the same node in another format
  } cases[] = {
      {"vless reality, clash",
       "vless://3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f@de.example.net:443?security=reality&sni=www.example.com"
       "&fp=chrome&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179&flow=xtls-rprx-vision&type="
       "tcp#de",
       "proxies:\n  - {name: de, type: vless, server: de.example.net, port: 443, uuid: "
       "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f, tls: true, flow: xtls-rprx-vision, servername: "
       "www.example.com, "
       "client-fingerprint: chrome, reality-opts: {public-key: Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw, "
       "short-id: 6ba85179}}\n"},
      {"vless reality, sing-box",
       "vless://3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f@de.example.net:443?security=reality&sni=www.example.com"
       "&fp=chrome&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179&flow=xtls-rprx-vision&type="
       "tcp#de",
       R"({"outbounds": [{"type": "vless", "tag": "de", "server": "de.example.net", "server_port": 443,
         "uuid": "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f", "flow": "xtls-rprx-vision",
         "tls": {"enabled": true, "server_name": "www.example.com", "utls": {"enabled": true, "fingerprint": "chrome"},
                 "reality": {"enabled": true, "public_key": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
                             "short_id": "6ba85179"}}}]})"},
      {"vless xhttp, core json",
       "vless://5e6f7081-92a3-4b4c-8d5e-6f708192a3b4@fra.example.net:443?security=tls&sni=fra.example.net"
       "&type=xhttp&path=%2Fxh&mode=auto#Frankfurt",
       kCoreJsonSample},
      {"vmess ws tls, clash",
       // {"v":"2","ps":"v","add":"198.51.100.30","port":"443","id":"4d5e6f70-8192-4a3b-9c4d-5e6f708192a3",
       //  "aid":"0","net":"ws","host":"cdn.example.org","path":"/vm","tls":"tls","sni":"cdn.example.org"}
       "vmess://"
       "eyJ2IjoiMiIsInBzIjoidiIsImFkZCI6IjE5OC41MS4xMDAuMzAiLCJwb3J0IjoiNDQzIiwiaWQiOiI0ZDVlNmY3MC04MTky"
       "LTRhM2ItOWM0ZC01ZTZmNzA4MTkyYTMiLCJhaWQiOiIwIiwibmV0Ijoid3MiLCJob3N0IjoiY2RuLmV4YW1wbGUub3JnIiwicGF0a"
       "CI6"
       "Ii92bSIsInRscyI6InRscyIsInNuaSI6ImNkbi5leGFtcGxlLm9yZyJ9",
       "proxies:\n  - {name: v, type: vmess, server: 198.51.100.30, port: 443, uuid: "
       "4d5e6f70-8192-4a3b-9c4d-5e6f708192a3, alterId: 0, cipher: auto, tls: true, servername: "
       "cdn.example.org, "
       "network: ws, ws-opts: {path: /vm, headers: {Host: cdn.example.org}}}\n"},
      {"trojan ws, sing-box",
       "trojan://tr-secret@203.0.113.7:8443?security=tls&sni=cdn.example.org&type=ws&path=%2Ftr"
       "&host=cdn.example.org#US",
       R"({"outbounds": [{"type": "trojan", "tag": "US", "server": "203.0.113.7", "server_port": 8443,
         "password": "tr-secret", "tls": {"enabled": true, "server_name": "cdn.example.org"},
         "transport": {"type": "ws", "path": "/tr", "headers": {"Host": "cdn.example.org"}}}]})"},
      {"shadowsocks, sip008", "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwMQ@198.51.100.40:8388#Tokyo",
       kSip008Sample},
      {"shadowsocks v2ray-plugin, clash",
       "ss://YWVzLTEyOC1nY206cDI@ss.example.net:443?plugin=v2ray-plugin%3Bmode%3Dwebsocket"
       "%3Bhost%3Dss.example.net%3Bpath%3D%2Fss%3Btls#ws",
       "proxies:\n  - {name: ws, type: ss, server: ss.example.net, port: 443, cipher: aes-128-gcm, password: "
       "p2, "
       "plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: ss.example.net, path: /ss, tls: true}}\n"},
      {"hysteria2 hopping, clash",
       "hy2://hy-secret@hk.example.net:443,20000-40000/"
       "?sni=hk.example.net&obfs=salamander&obfs-password=ob#HK",
       "proxies:\n  - {name: HK, type: hysteria2, server: hk.example.net, port: 443, ports: 20000-40000, "
       "password: hy-secret, obfs: salamander, obfs-password: ob, sni: hk.example.net}\n"},
      {"hysteria2, sing-box", "hysteria2://hy-secret@nl.example.net:443/?sni=nl.example.net#nl",
       R"({"outbounds": [{"type": "hysteria2", "tag": "nl", "server": "nl.example.net", "server_port": 443,
         "password": "hy-secret", "tls": {"enabled": true, "server_name": "nl.example.net"}}]})"},
  };
  for (const auto& c : cases) {
    auto asLink = ReadSubscriptionBody(c.link);
    auto asBody = ReadSubscriptionBody(c.body);
    ASSERT_TRUE(asLink && asBody) << c.what;
    ASSERT_EQ(asLink->keys.size(), 1u) << c.what << ": " << c.link;
    ASSERT_GE(asBody->keys.size(), 1u) << c.what;
    EXPECT_EQ(asBody->keys.front(), asLink->keys.front()) << c.what << ": " << asBody->links.front();

    // First seen as a link at 100, then served in the other format at 200.
    SubCache cache = ReconcileSub({}, "s", asLink->links, asLink->keys, 100);
    std::vector<std::string> links(asBody->links.begin(), asBody->links.begin() + 1);
    std::vector<uint64_t> keys(asBody->keys.begin(), asBody->keys.begin() + 1);
    bool changed = true;
    cache = ReconcileSub(std::move(cache), "s", links, keys, 200, &changed);
    ASSERT_EQ(cache.Nodes.size(), 1u) << c.what;
    EXPECT_EQ(cache.Nodes[0].FirstSeen, 100) << c.what;
    EXPECT_FALSE(cache.Nodes[0].Stale) << c.what;
    EXPECT_EQ(cache.Nodes[0].Fingerprint, fingerprintText(asLink->keys.front())) << c.what;
  }
}

}  // namespace
}  // namespace tovrask
