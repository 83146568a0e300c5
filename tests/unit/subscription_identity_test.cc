#include "subscription/identity.h"

#include <gtest/gtest.h>

#include "sharelink/sharelink.h"

namespace tovrask {
namespace {

// EXPECT is used because ASSERT needs a function returning void. A link that fails to parse is
// reported here and yields a null tree; without that report, two broken links would hash alike and
// pass an equality check.
Json parsed(const std::string& link) {
  auto ob = ParseShareLink(link, "probe");
  EXPECT_TRUE(ob.has_value()) << link << ": " << (ob ? "" : ob.error().message);
  return ob ? *ob : Json();
}

std::string fp(const std::string& link) { return Fingerprint(parsed(link)); }

// The path is percent-encoded here and hashed decoded, as "/p".
constexpr const char* kWs = "vless://U@A:443?type=ws&security=tls&sni=S&path=%2Fp#one";

TEST(Fingerprint, IsTheSHA256PrefixOfTheIdentityFields) {
  // printf 'vless|A|443|U|ws|tls|S|/p' | sha256sum
  EXPECT_EQ(fp(kWs), "c6cf5debe4bc3113");
  // NodeIdentity has seven fields but the hashed text has eight: the protocol is put in front by
  // Fingerprint.
  EXPECT_EQ(extractIdentity(parsed(kWs)), (NodeIdentity{"A", 443, "U", "ws", "tls", "S", "/p"}));
}

TEST(Fingerprint, SurvivesWhatDoesNotChooseTheServer) {
  struct Case {
    const char* what;
    std::string a, b;
  } cases[] = {
      {"fragment", kWs, "vless://U@A:443?type=ws&security=tls&sni=S&path=%2Fp#two"},
      {"flow and TLS fingerprint", kWs,
       "vless://U@A:443?type=ws&security=tls&sni=S&path=%2Fp&fp=chrome&flow=x"},
      {"shadowsocks method", "ss://YWVzLTI1Ni1nY206cHc@s.example.com:8388#a",
       "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@s.example.com:8388#b"},
      {"reality keys", "vless://U@A:443?security=reality&sni=R&pbk=k1&sid=01",
       "vless://U@A:443?security=reality&sni=R&pbk=k2&sid=02"},
  };
  for (const auto& c : cases) EXPECT_EQ(fp(c.a), fp(c.b)) << c.what;
}

TEST(Fingerprint, ChangesWithTheServerOrTheAccount) {
  struct Case {
    const char* what;
    std::string other;
  } cases[] = {
      {"user id", "vless://V@A:443?type=ws&security=tls&sni=S&path=%2Fp"},
      {"port", "vless://U@A:8443?type=ws&security=tls&sni=S&path=%2Fp"},
      {"address", "vless://U@B:443?type=ws&security=tls&sni=S&path=%2Fp"},
      {"path", "vless://U@A:443?type=ws&security=tls&sni=S&path=%2Fq"},
      {"server name", "vless://U@A:443?type=ws&security=tls&sni=T&path=%2Fp"},
      {"security", "vless://U@A:443?type=ws&security=none&path=%2Fp"},
      {"protocol", "trojan://U@A:443?type=ws&security=tls&sni=S&path=%2Fp"},
  };
  // Each link below changes one field of kWs, except the "security" case, which loses its server
  // name as well.
  std::string base = fp(kWs);
  for (const auto& c : cases) {
    std::string other = fp(c.other);
    EXPECT_NE(other, base) << c.what;
    // Sixteen hex digits are the first 8 bytes of the 32-byte digest.
    EXPECT_EQ(other.size(), 16u) << c.what;
    EXPECT_EQ(other.find_first_not_of("0123456789abcdef"), std::string::npos) << c.what;
  }
  // The REALITY server name counts, although the public key and short id do not.
  EXPECT_NE(fp("vless://U@A:443?security=reality&sni=R1&pbk=k"),
            fp("vless://U@A:443?security=reality&sni=R2&pbk=k"));
}

// Stored caches hold these: the parser may learn more of a link, but the
// identity of a link it read before must not move. The fingerprints were
// computed by the parser before it read hysteria, xhttp's extra, VLESS
// encryption and the TLS pins (each link of a removed transport or with
// checks switched off still parses to the same outbound, and keeps its
// fingerprint).
TEST(Fingerprint, OfLinksReadBeforeStaysTheSame) {
  struct Case {
    std::string link, fp;
  } cases[] = {
      {"vless://"
       "b831381d-6324-4d53-ad4f-8cda48b30811@example.com:443?type=tcp&security=reality&sni=www.example.org&"
       "pbk=KEY&sid=6ba8&fp=chrome&flow=xtls-rprx-vision&encryption=none#Node%201",
       "ff3ff028f58542df"},
      {"vless://"
       "00000000-0000-4000-8000-000000000001@de1.example.com:443?type=ws&security=tls&host=de1.example.com&"
       "path=%2Fws#de",
       "2ebf52ae88860674"},
      {"vless://"
       "00000000-0000-4000-8000-000000000003@xhttp.example.com:8443?type=xhttp&security=tls&path=%2Fxh&host="
       "cdn.example.com&sni=cdn.example.com&mode=auto&extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%7D#x",
       "b4ab42e9fb29ce13"},
      {"vless://"
       "id@[2001:db8::1]:443?type=grpc&serviceName=svc&security=tls&alpn=h2&fp=firefox&pcs="
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "0419236b7fe8cb88"},
      {"vless://id@h.example:443?type=httpupgrade&path=%2Fup&security=tls&sni=s.example&insecure=1",
       "266693d97c34f863"},
      {"vless://id@h.example:443?type=h2&host=a.example%2Cb.example&path=%2Fh2&security=tls",
       "1028f768528c051c"},
      {"vless://id@h.example:443?type=kcp&headerType=srtp&seed=x", "7e98f4b17ce3315b"},
      {"vless://id@h.example:443?type=quic&security=tls", "6d4476b681f5643c"},
      {"vless://id@h.example:443?encryption=auto&flow=xtls-rprx-vision&security=tls", "6903d46f203a0351"},
      {"trojan://placeholder@us1.example.com:443?sni=us1.example.com#us", "cce10ae12aa1cffd"},
      {"trojan://pw@t.example:443?type=ws&path=%2Ftr&host=cdn.example.org&security=tls&allowInsecure=1",
       "748a5406c1acd120"},
      {"trojan://s%40c:ret@t.example:443?security=none&type=grpc&serviceName=g", "ec212bdeadaacfef"},
      {"vmess://"
       "eyJ2IjoiMiIsInBzIjoibiIsImFkZCI6InYuZXhhbXBsZSIsInBvcnQiOjQ0MywiaWQiOiJ1LXUtaS1kIiwiYWlkIjoiMCIsIm5ld"
       "CI6IndzIiwiaG9zdCI6ImNkbi5leGFtcGxlIiwicGF0aCI6Ii92bSIsInRscyI6InRscyIsInNuaSI6InMuZXhhbXBsZSJ9",
       "74dd3534ccc02721"},
      {"vmess://eyJhZGQiOiJ2LmV4YW1wbGUiLCJwb3J0IjoiODA4MCIsImlkIjoidTIiLCJuZXQiOiJ0Y3AifQ==",
       "471815352b3981c5"},
      {"vmess://"
       "eyJhZGQiOiJ2LmV4YW1wbGUiLCJwb3J0Ijo0NDMsImlkIjoidTMiLCJuZXQiOiJoMiIsImhvc3QiOiJhLGIiLCJwYXRoIjoiL3AiL"
       "CJ0bHMiOiJ0bHMifQ==",
       "f2ba8786b5ea6af5"},
      {"vmess://"
       "eyJhZGQiOiJ2LmV4YW1wbGUiLCJwb3J0Ijo0NDMsImlkIjoidTQiLCJuZXQiOiJrY3AiLCJ0eXBlIjoic3J0cCIsInBhdGgiOiJzZ"
       "WVkIn0=",
       "be567c6001bf6670"},
      {"ss://YWVzLTI1Ni1nY206cGxhY2Vob2xkZXI@media.example.net:8388#m", "6a1e3b24cc764195"},
      {"ss://aes-256-gcm:placeholder@media.example.net:8388", "6a1e3b24cc764195"},
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwQHNzOncwcmRAMTk4LjUxLjEwMC40MDo4Mzg4#Tokyo", "7d9f4abe314ca73d"},
      {"ss://2022-blake3-aes-128-gcm:a%2Bb@[2001:db8::1]:443", "f20a25d9695d6b6b"},
  };
  for (const auto& c : cases) EXPECT_EQ(fp(c.link), c.fp) << c.link;
}

TEST(Fingerprint, HysteriaNodesDifferByServerAndPassword) {
  const std::string base = "hysteria2://pw@hy.example:443/?sni=s.example";
  EXPECT_EQ(extractIdentity(parsed(base)),
            (NodeIdentity{"hy.example", 443, "pw", "hysteria", "tls", "s.example", ""}));
  // printf 'hysteria|hy.example|443|pw|hysteria|tls|s.example|' | sha256sum
  EXPECT_EQ(fp(base), "d9ee807de95c0de6");
  for (const char* other :
       {"hysteria2://pw2@hy.example:443/?sni=s.example", "hysteria2://pw@hy2.example:443/?sni=s.example",
        "hysteria2://pw@hy.example:8443/?sni=s.example", "hysteria2://u:pw@hy.example:443/?sni=s.example"}) {
    EXPECT_NE(fp(other), fp(base)) << other;
  }
  // What does not choose the server or the account: scheme, name, mask,
  // hop list and interval, bandwidth, pin.
  for (const std::string& same : std::vector<std::string>{
           "hy2://pw@hy.example/?sni=s.example#name",
           "hysteria2://pw@hy.example:443,20000-30000/?sni=s.example",
           "hysteria2://pw@hy.example:443/?sni=s.example&mport=20000-30000&hop-interval=30",
           "hysteria2://pw@hy.example:443/?sni=s.example&obfs=salamander&obfs-password=o&up=50&down=100",
           "hysteria2://pw@hy.example:443/?sni=s.example&pinSHA256=" + std::string(64, 'a')}) {
    EXPECT_EQ(fp(same), fp(base)) << same;
  }
}

TEST(ExtractIdentity, ReadsTreesOfAnyShape) {
  struct Case {
    const char* what;
    const char* json;
    NodeIdentity want;
  } cases[] = {
      {"servers win over vnext, password as id",
       R"({"settings":{"vnext":[{"address":"v","port":1,"users":[{"id":"u"}]}],
           "servers":[{"address":"s","port":"2","password":"pw"}]}})",
       {"s", 2, "pw", "", "", "", ""}},
      {"a password that is not text leaves the id",
       R"({"settings":{"vnext":[{"address":"v","port":1,"users":[{"id":"u"}]}],"servers":[{"address":"s","password":5}]}})",
       {"s", 0, "u", "", "", "", ""}},
      {"first elements that are not objects count for nothing",
       R"({"settings":{"vnext":["x",{"address":"v"}],"servers":[[]]}})",
       {}},
      {"mistyped fields read as empty",
       R"({"settings":{"vnext":[{"address":7,"port":true,"users":{"id":"u"}}]},"streamSettings":{"network":1}})",
       {}},
      {"reality replaces the TLS name even without a name of its own",
       R"({"streamSettings":{"tlsSettings":{"serverName":"t"},"realitySettings":{}}})",
       {"", 0, "", "", "", "", ""}},
      {"TLS name alone",
       R"({"streamSettings":{"security":"tls","tlsSettings":{"serverName":"t"}}})",
       {"", 0, "", "", "tls", "t", ""}},
      {"the last non-empty path or service name wins",
       R"({"streamSettings":{"network":"grpc","wsSettings":{"path":"/w"},"xhttpSettings":{"path":""},
           "grpcSettings":{"serviceName":"svc"}}})",
       {"", 0, "", "grpc", "", "", "svc"}},
      {"path then service name in one object",
       R"({"streamSettings":{"httpupgradeSettings":{"path":"/h","serviceName":"n"}}})",
       {"", 0, "", "", "", "", "n"}},
      {"hysteria: the server in settings, the password beside the transport",
       R"({"settings":{"address":"h","port":"443","version":2},
           "streamSettings":{"network":"hysteria","hysteriaSettings":{"auth":"a"}}})",
       {"h", 443, "a", "hysteria", "", "", ""}},
      {"vnext wins over settings' own address",
       R"({"settings":{"address":"h","port":1,"vnext":[{"address":"v","port":2}]}})",
       {"v", 2, "", "", "", "", ""}},
      {"an auth that is not text leaves the id",
       R"({"settings":{"servers":[{"password":"pw"}]},"streamSettings":{"hysteriaSettings":{"auth":1}}})",
       {"", 0, "pw", "", "", "", ""}},
      {"not an object at all", R"([1,2])", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractIdentity(Json::parse(c.json)), c.want) << c.what;
  }
}

TEST(ToInt, Cases) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {"443", 443},
      {"443.9", 443},
      {"-2.7", -2},
      {R"("443")", 443},
      {R"("-5")", -5},
      {R"("x")", 0},
      {R"("1.5")", 0},
      {R"(" 1")", 0},
      {"null", 0},
      {"true", 0},
      {"[1]", 0},
      {"1e300", 0},
      {"18446744073709551615", 0},
      {"-9223372036854775808", INT64_MIN},
  };
  // Fractions are cut toward zero, so -2.7 gives -2. Text must be a whole decimal integer with no
  // leading space. Numbers beyond int64_t give 0 and are not clamped; converting such a double
  // directly would be undefined behaviour.
  for (const auto& c : cases) EXPECT_EQ(toInt(Json::parse(c.json)), c.want) << c.json;
}

}  // namespace
}  // namespace tovrask
