#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/text.h"
#include "sharelink/sharelink.h"

namespace tovrask {
namespace {

std::string b64(std::string_view s, bool urlSafe = false, bool pad = true) {
  const char* alphabet = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                 : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) n |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) n |= static_cast<unsigned char>(s[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < s.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < s.size() ? alphabet[n & 63] : '=';
  }
  if (!pad) out.erase(out.find_last_not_of('=') + 1);
  return out;
}

std::string vmess(std::string_view json) { return "vmess://" + b64(json); }

struct Good {
  std::string link, want;
};
struct Bad {
  std::string link, want;
};

void expectGood(const Good& c) {
  auto ob = ParseShareLink(c.link, "t");
  ASSERT_TRUE(ob.has_value()) << quote(c.link) << ": " << ob.error().message;
  EXPECT_EQ(jsonDump(*ob, JsonStyle::Compact), c.want) << quote(c.link);
}

void expectBad(const Bad& c) {
  auto ob = ParseShareLink(c.link, "t");
  ASSERT_FALSE(ob.has_value()) << quote(c.link) << " gave " << jsonDump(*ob, JsonStyle::Compact);
  EXPECT_EQ(ob.error().message, c.want) << quote(c.link);
}

TEST(ParseShareLink, Dispatch) {
  const Bad cases[] = {
      {"VLESS://u@h:1", "unsupported scheme: VLESS://u@h:"},
      {"  hysteria://pw@h:443  ", "unsupported scheme: hysteria://p"},
      {"HY2://pw@h:443", "unsupported scheme: HY2://pw@h:4"},
      {"http://x", "unsupported scheme: http://x"},
      {"", "unsupported scheme: "},
      {" \t\n", "unsupported scheme: "},
      // Twelve code points, not bytes.
      {"\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0"
       "\xb6",
       "unsupported scheme: "
       "\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6"},
      {"ab\xff\xfe"
       "cdefghijklm",
       "unsupported scheme: ab\xff\xfe"
       "cdefghij"},
  };
  for (const Bad& c : cases) expectBad(c);

  // Surrounding white space is ignored and the tag is stored as given.
  auto ob = ParseShareLink("\xe3\x80\x80 trojan://pw@h:443\r\n", "node: \"x\"");
  ASSERT_TRUE(ob.has_value());
  EXPECT_EQ((*ob)["tag"], "node: \"x\"");
  // Every call gives a fresh object.
  auto again = ParseShareLink("trojan://pw@h:443", "node: \"x\"");
  EXPECT_EQ(*ob, *again);
}

TEST(ParseVLESS, Objects) {
  const Good cases[] = {
      {"vless://"
       "b831381d-6324-4d53-ad4f-8cda48b30811@example.com:443?type=tcp&security=reality&sni=www.example.org"
       "&pbk=KEY&sid=6ba8&fp=chrome&flow=xtls-rprx-vision&encryption=aes#Node%201",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"example.com","port":443,"users":[{"encryption":"none",)"
       R"("flow":"xtls-rprx-vision","id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"tcp",)"
       R"("realitySettings":{"fingerprint":"chrome","publicKey":"KEY","serverName":"www.example.org","shortId":"6ba8"},)"
       R"("security":"reality"},"tag":"t"})"},
      {"vless://id@[2001:db8::1]:443?flow=&security=tls",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"2001:db8::1","port":443,"users":[{"encryption":"none",)"
       R"("id":"id"}]}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"2001:db8::1"}},)"
       R"("tag":"t"})"},
      {"vless://a%2Bb:ignored@h:8080?type=ws&host=cdn.example&path=%2Fws%3Fed%3D2048",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":8080,"users":[{"encryption":"none",)"
       R"("id":"a+b"}]}]},"streamSettings":{"network":"ws","wsSettings":{"host":"cdn.example","path":"/ws?ed=2048"}},)"
       R"("tag":"t"})"},
      // Port 0 and out-of-range ports are numbers: left to the core's own check.
      {"vless://id@h:0",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":0,"users":[{"encryption":"none",)"
       R"("id":"id"}]}]},"streamSettings":{"network":"tcp"},"tag":"t"})"},
  };
  for (const Good& c : cases) expectGood(c);
}

TEST(ParseVLESS, WhatTheCoreReadsToday) {
  const std::string pin(64, 'a');
  const Good cases[] = {
      // The core's VLESS encryption passes; any other value reads as none.
      {"vless://id@h:443?encryption=mlkem768x25519plus.native.0rtt.KEY",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":443,"users":[{)"
       R"("encryption":"mlkem768x25519plus.native.0rtt.KEY","id":"id"}]}]},"streamSettings":{"network":"tcp"},)"
       R"("tag":"t"})"},
      {"vless://id@h:443?encryption=mlkem768x25519plus.bogus.0rtt.KEY",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":443,"users":[{"encryption":"none",)"
       R"("id":"id"}]}]},"streamSettings":{"network":"tcp"},"tag":"t"})"},
      // Pin, name check and ECH under TLS only.
      {"vless://id@h:443?security=tls&pcs=" + pin + "&vcn=n.example&ech=AEX%2B",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":443,"users":[{"encryption":"none",)"
       R"("id":"id"}]}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"echConfigList":"AEX+",)"
       R"("pinnedPeerCertSha256":")" +
           pin + R"(","serverName":"h","verifyPeerCertByName":"n.example"}},"tag":"t"})"},
      {"vless://id@h:443?security=reality&pbk=k&pcs=" + pin + "&vcn=n&ech=E",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":443,"users":[{"encryption":"none",)"
       R"("id":"id"}]}]},"streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome",)"
       R"("publicKey":"k","serverName":"h"},"security":"reality"},"tag":"t"})"},
      // xhttp's extra under xhttpSettings, where the core reads it; a sockopt
      // of its download connection is dropped.
      {"vless://id@h:443?type=xhttp&path=%2Fxh&mode=auto&extra="
       "%7B%22xPaddingBytes%22%3A%22100-1000%22%2C%22downloadSettings%22%3A%7B%22address%22%3A%22d.example%22"
       "%2C%22port%22%3A443%2C%22sockopt%22%3A%7B%22mark%22%3A7%2C%22interface%22%3A%22wan%22%7D%7D%7D",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":443,"users":[{"encryption":"none",)"
       R"("id":"id"}]}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"extra":{"downloadSettings":{)"
       R"("address":"d.example","port":443},"xPaddingBytes":"100-1000"},"mode":"auto","path":"/xh"}},"tag":"t"})"},
      {"trojan://pw@h:443?type=xhttp&extra=%7B%7D",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"h","password":"pw","port":443}]},)"
       R"("streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"serverName":"h"},)"
       R"("xhttpSettings":{"extra":{},"path":"/"}},"tag":"t"})"},
  };
  for (const Good& c : cases) expectGood(c);
  const Bad bad[] = {
      {"vless://id@h:443?type=xhttp&extra=%7B%22a%22",
       "vless: bad xhttp extra: "
       "[json.exception.parse_error.101] parse error at line 1, "
       "column 5: syntax error while parsing object separator - "
       "unexpected end of input; expected ':'"},
      {"trojan://pw@h:443?type=xhttp&extra=%22s%22",
       "trojan: bad xhttp extra: expected an object, got string"},
      {"vless://id@h:443?security=tls&pcs=xyz", "vless: bad pcs"},
      {"trojan://pw@h:443?pcs=" + std::string(64, 'a') + ",12", "trojan: bad pcs"},
      // A Trojan link's user part is its password: none of it is shown.
      {"trojan://secret@h:x", R"(parse "trojan://xxxxx@h:x": invalid port ":x" after host)"},
  };
  for (const Bad& c : bad) expectBad(c);
}

TEST(ParseVLESS, Errors) {
  const Bad cases[] = {
      {"vless://id@h", "vless: bad host/port"},
      {"vless://id@h:", "vless: bad host/port"},
      {"vless://id@:443", "vless: bad host/port"},
      {"vless://id@h:99999999999999999999", "vless: bad host/port"},
      {"vless://h:443", "vless: missing uuid"},
      {"vless://@h:443", "vless: missing uuid"},
      {"vless://:pw@h:443", "vless: missing uuid"},
      // Host before UUID.
      {"vless://", "vless: bad host/port"},
      {"vless://id@h:abc", R"(parse "vless://id@h:abc": invalid port ":abc" after host)"},
      {"vless://id@h:1?x=1#%zz", R"(parse "vless://id@h:1?x=1#%zz": invalid URL escape "%zz")"},
  };
  for (const Bad& c : cases) expectBad(c);
}

TEST(ParseTrojan, Objects) {
  const Good cases[] = {
      {"trojan://secret@t.example:443#name",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"t.example","password":"secret","port":443}]},)"
       R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"t.example"}},"tag":"t"})"},
      {"trojan://s%40c:ret@t.example:443?security=none&type=grpc&serviceName=g",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"t.example","password":"s@c","port":443}]},)"
       R"("streamSettings":{"grpcSettings":{"serviceName":"g"},"network":"grpc"},"tag":"t"})"},
      {"trojan://t.example:443?sni=s.example&alpn=h2",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"t.example","password":"","port":443}]},)"
       R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"alpn":["h2"],"serverName":"s.example"}},)"
       R"("tag":"t"})"},
  };
  for (const Good& c : cases) expectGood(c);
  expectBad({"trojan://pw@h", "trojan: bad host/port"});
  expectBad({"trojan://pw@[::1", R"(parse "trojan://xxxxx@[::1": missing ']' in host)"});
}

TEST(ParseVMess, Objects) {
  const std::string want443 =
      R"({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":443,"users":[{"alterId":0,)"
      R"("id":"u-u-i-d","security":"auto"}]}]},"streamSettings":{"network":"ws","security":"tls",)"
      R"("tlsSettings":{"serverName":"v.example"},"wsSettings":{"path":"/"}},"tag":"t"})";
  const std::string json443 =
      R"({"v":"2","ps":"n","add":"v.example","port":443,"id":"u-u-i-d","net":"ws","tls":"tls"})";
  const Good cases[] = {
      {vmess(json443), want443},
      {vmess(R"({"add":"v.example","port":"443","id":"u-u-i-d","net":"ws","tls":"tls","aid":"x"})"), want443},
      {"vmess://" + b64(json443, true, true) + "#Name", want443},
      {"vmess://" + b64(json443, true, false), want443},
      {"vmess://" + b64(json443, false, false), want443},
      // Numbers as integer part; every stream field; "type" is not consulted.
      {vmess(R"({"add":"a","port":8443.9,"aid":-2.5,"id":"i","scy":"aes-128-gcm","net":"grpc","path":"svc",)"
             R"("host":"h","sni":"s","alpn":"h2,http/1.1","tls":"tls","fp":"firefox","type":"gun",)"
             R"("pcs":")" +
             std::string(64, 'a') + R"(","vcn":"n","ech":"E"})"),
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"a","port":8443,"users":[{"alterId":-2,"id":"i",)"
       R"("security":"aes-128-gcm"}]}]},"streamSettings":{"grpcSettings":{"serviceName":"svc"},"network":"grpc",)"
       R"("security":"tls","tlsSettings":{"alpn":["h2","http/1.1"],"echConfigList":"E","fingerprint":"firefox",)"
       R"("pinnedPeerCertSha256":")" +
           std::string(64, 'a') +
           R"(","serverName":"s","verifyPeerCertByName":"n"}},)"
           R"("tag":"t"})"},
      // "tls" must read exactly "tls"; a numeric address and id read as text.
      {vmess(R"({"add":10,"port":1,"id":7,"aid":4,"tls":"TLS","net":"h2","host":"a,b","path":"/p"})"),
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"10","port":1,"users":[{"alterId":4,"id":"7",)"
       R"("security":"auto"}]}]},"streamSettings":{"httpSettings":{"host":["a","b"],"path":"/p"},"network":"http"},)"
       R"("tag":"t"})"},
      {vmess(R"({"add":"a","port":1,"tls":"reality","id":null,"scy":true,"net":["ws"]})"),
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"a","port":1,"users":[{"alterId":0,"id":"",)"
       R"("security":"auto"}]}]},"streamSettings":{"network":"tcp"},"tag":"t"})"},
      // Base64 wrapped over lines.
      {"vmess://" + b64(json443).insert(20, "\r\n"), want443},
  };
  for (const Good& c : cases) expectGood(c);
}

TEST(ParseVMess, Errors) {
  const Bad cases[] = {
      {vmess(R"({"add":"a","port":0})"), "vmess: bad add/port"},
      {vmess(R"({"add":"a"})"), "vmess: bad add/port"},
      {vmess(R"({"add":"a","port":"abc"})"), "vmess: bad add/port"},
      {vmess(R"({"add":"a","port":0.5})"), "vmess: bad add/port"},
      {vmess(R"({"add":"","port":443})"), "vmess: bad add/port"},
      {vmess(R"({"add":"a","port":" 443"})"), "vmess: bad add/port"},
      {vmess("null"), "vmess: bad add/port"},
      {vmess("[1]"), "vmess: json: expected an object, got array"},
      {vmess("\"s\""), "vmess: json: expected an object, got string"},
      {vmess(std::string(513, '[') + std::string(513, ']')), "vmess: json: nesting deeper than 512 levels"},
      {"vmess://",
       "vmess: json: [json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {vmess("{\"add\":"),
       "vmess: json: [json.exception.parse_error.101] parse error at line 1, column 8: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      // Nothing of what the reader read last, which may be the user id.
      {vmess(R"({"add":"a","id":"secret-uuid)"),
       "vmess: json: [json.exception.parse_error.101] parse error at line 1, column 29: "
       "syntax error while parsing value - invalid string: missing closing quote"},
      {"vmess://e30*", "vmess: base64 decode failed"},
      {vmess(R"({"add":"a","port":1,"tls":"tls","pcs":"ab"})"), "vmess: bad pcs"},
      {"vmess://e30=e30=", "vmess: base64 decode failed"},
  };
  for (const Bad& c : cases) expectBad(c);
  // Brackets inside strings do not count as nesting.
  expectGood(
      {vmess(R"({"add":"a","port":1,"ps":")" + std::string(600, '[') + R"("})"),
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"a","port":1,"users":[{"alterId":0,"id":"",)"
       R"("security":"auto"}]}]},"streamSettings":{"network":"tcp"},"tag":"t"})"});
}

TEST(ParseSS, SameObjectInEveryForm) {
  const std::string want =
      R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"s.example","method":"aes-256-gcm",)"
      R"("password":"p@ss:w0rd","port":8388}]},"tag":"t"})";
  const Good cases[] = {
      {"ss://" + b64("aes-256-gcm:p@ss:w0rd") + "@s.example:8388#Name", want},
      {"ss://" + b64("aes-256-gcm:p@ss:w0rd", true, false) + "@s.example:8388", want},
      {"ss://aes-256-gcm:p@ss:w0rd@s.example:8388", want},
      {"ss://" + b64("aes-256-gcm:p@ss:w0rd@s.example:8388") + "#Name", want},
      {"ss://" + b64("aes-256-gcm:p@ss:w0rd@s.example:8388", true, false), want},
      // Parameters after the port, with or without a slash; an empty plugin is none.
      {"ss://" + b64("aes-256-gcm:p@ss:w0rd") + "@s.example:8388/?plugin=#N", want},
      {"ss://aes-256-gcm:p@ss:w0rd@s.example:8388?group=x", want},
  };
  for (const Good& c : cases) expectGood(c);

  // The user part is not percent-decoded; an IPv6 host keeps its brackets.
  expectGood({"ss://2022-blake3-aes-128-gcm:a%2Bb@[2001:db8::1]:443",
              R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"[2001:db8::1]",)"
              R"("method":"2022-blake3-aes-128-gcm","password":"a%2Bb","port":443}]},"tag":"t"})"});
}

TEST(ParseSS, V2rayPluginIsShadowsocksOverWebSocket) {
  const std::string server =
      R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"ss.example.net","method":"aes-128-gcm",)"
      R"("password":"pw","port":443}]},)";
  const std::string overTLS =
      server +
      R"("streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"cdn.example"},)"
      R"("wsSettings":{"host":"cdn.example","path":"/ss"}},"tag":"t"})";
  const Good cases[] = {
      // SIP002: the plugin and its options query-escaped, "tls" last.
      {"ss://" + b64("aes-128-gcm:pw", true, false) +
           "@ss.example.net:443/"
           "?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Bhost%3Dcdn.example%3Bpath%3D%2Fss%3Btls"
           "#ws%20plugin",
       overTLS},
      // Unescaped, in another order, under the other plugin's name.
      {"ss://aes-128-gcm:pw@ss.example.net:443?plugin=xray-plugin;tls;path=/"
       "ss;host=cdn.example;loglevel=none",
       overTLS},
      // Without TLS, host or path; the server name falls back to the address.
      {"ss://aes-128-gcm:pw@ss.example.net:443?plugin=v2ray-plugin",
       server + R"("streamSettings":{"network":"ws","wsSettings":{"path":"/"}},"tag":"t"})"},
      {"ss://aes-128-gcm:pw@ss.example.net:443?plugin=v2ray-plugin%3Btls%3Bmux%3D0",
       server +
           R"("streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"ss.example.net"},)"
           R"("wsSettings":{"path":"/"}},"tag":"t"})"},
  };
  for (const Good& c : cases) expectGood(c);
  const Bad bad[] = {
      {"ss://aes-128-gcm:pw@h:1?plugin=obfs-local%3Bobfs%3Dhttp",
       R"(ss: plugin "obfs-local" is not supported)"},
      {"ss://aes-128-gcm:pw@h:1?plugin=v2ray-plugin%3Bmux%3D8",
       R"(ss: plugin "v2ray-plugin" with mux is not supported)"},
      {"ss://aes-128-gcm:pw@h:1?plugin=v2ray-plugin%3Bmode%3Dgrpc",
       R"(ss: plugin "v2ray-plugin" mode "grpc" is not supported)"},
      {"ss://aes-128-gcm:pw@h:1?plugin=kcptun%3Bkey%3Dx", R"(ss: plugin "kcptun" is not supported)"},
      // Host and cipher are checked first.
      {"ss://aes-128-gcm:pw@h?plugin=kcptun", "ss: bad host/port"},
  };
  for (const Bad& c : bad) expectBad(c);
}

TEST(ParseSS, Errors) {
  const Bad cases[] = {
      {"ss://%%%", "ss: base64 decode failed"},
      {"ss://" + b64("aes-256-gcm:pw"), "ss: no @ in decoded"},
      {"ss://" + b64("aes-256-gcm@h:1"), "ss: bad userinfo"},
      {"ss://" + b64("nocolon") + "@h:1", "ss: bad userinfo"},
      {"ss://h:1", "ss: base64 decode failed"},
      {"ss://aes-256-gcm:pw@h", "ss: bad host/port"},
      {"ss://aes-256-gcm:pw@:443", "ss: bad host/port"},
      {"ss://aes-256-gcm:pw@h:0", "ss: bad host/port"},
      {"ss://aes-256-gcm:pw@h:x", "ss: bad host/port"},
      // Host/port is checked before the cipher.
      {"ss://AES-256-GCM:pw@h:x", "ss: bad host/port"},
      {"ss://AES-256-GCM:pw@h:1", R"(ss: unsupported cipher "AES-256-GCM")"},
      {"ss://rc4-md5:pw@h:1", R"(ss: unsupported cipher "rc4-md5")"},
      {"ss://" + b64("a\"b\x01:pw") + "@h:1", R"(ss: unsupported cipher "a\"b\x01")"},
      {"ss://:pw@h:1", R"(ss: unsupported cipher "")"},
  };
  for (const Bad& c : cases) expectBad(c);
  for (std::string_view m :
       {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
        "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    auto ob = ParseShareLink("ss://" + std::string(m) + ":pw@h:1", "t");
    ASSERT_TRUE(ob.has_value()) << m;
    EXPECT_EQ((*ob)["settings"]["servers"][0]["method"], m);
  }
}

// A record's text outgrows its first block (a huge number is 300 digits of
// text from five characters of the link) and the record is reused for a
// short link and a long one: every field still reads what its link says.
TEST(LinkRecord, FieldsSurviveTheTextOutgrowingItsBlock) {
  std::string json = "{";
  for (int i = 0; i < 60; ++i) json += "\"aid\":1e300,";
  json +=
      "\"add\":\"far.example\",\"port\":\"8443\",\"id\":\"the-id\",\"aid\":3,\"net\":\"ws\",\"path\":\"/w\"}";
  const std::string big = vmess(json);
  const std::string small = "trojan://pw@h.example:443?sni=s.example";
  LinkRecord rec;
  for (const std::string* link : {&big, &small, &big}) {
    ASSERT_TRUE(parseShareLinkInto(*link, rec).has_value()) << *link;
    auto want = ParseShareLink(*link, "t");
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(jsonDump(rec.outbound("t")), jsonDump(*want)) << *link;
  }
  EXPECT_EQ(rec.address, "far.example");
  EXPECT_EQ(rec.port, 8443);
  EXPECT_EQ(rec.alterId, 3);
  EXPECT_EQ(rec.path, "/w");
}

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in, host;
    int64_t port;
  };
  const Case cases[] =
      {
          {"h:1", "h", 1},
          {"h:1/path:2", "h", 1},
          {"[::1]:443", "[::1]", 443},
          {"[::1]", "[:", 0},  // the last ":" is inside the brackets
          {"h", "h", 0},
          {"h:", "h", 0},
          {"h:-5", "h", -5},
          {"a:b:c", "a:b", 0},
          {"", "", 0},
      };
  for (const Case& c : cases) {
    auto [host, port] = splitHostPort(c.in);
    EXPECT_EQ(host, c.host) << quote(c.in);
    EXPECT_EQ(port, c.port) << quote(c.in);
  }
}

}  // namespace
}  // namespace tovrask
