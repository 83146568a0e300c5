/*
 * Checks the fingerprint that tells whether two share links lead to the same server and account. A
 * link is parsed into an outbound JSON tree, extractIdentity picks the identifying fields out of
 * it, and Fingerprint hashes them together with the protocol. The tests pin one exact hash, then
 * show which link changes keep it and which alter it. The last two feed hand-written JSON to
 * extractIdentity and toInt, since a tree may hold missing or mistyped fields.
 */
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

// Wrong types read as empty or 0 instead of throwing. When "servers" has a usable first element,
// address and port both come from it: in the second case its missing port gives 0, not the 1 from
// "vnext". The id is replaced only by a password that is text. Only the first element of a list is
// looked at, so the valid object after "x" is ignored. For the path, an empty value does not
// overwrite an earlier one, and a service name beats a path.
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
