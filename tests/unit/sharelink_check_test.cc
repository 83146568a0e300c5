// What keeps a link from becoming a node: the reasons of a subscription's
// skip counts, and what the generator says of a node it leaves out.
#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/text.h"
#include "sharelink/sharelink.h"

namespace tovrask {
namespace {

// Checks the judgement on a share link from two sides. linkSkipReason gives a short reason that
// can be counted, or nothing for a usable link, while ParseShareLink still builds the outbound and
// notes in a LinkCheck why the core would refuse it. The second test holds the two against each
// other. b64 encodes with the standard alphabet and padding, so the tables can show vmess and ss
// contents as readable text.
std::string b64(std::string_view s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    // Three bytes form a 24-bit number that is read as four groups of six bits. The cast to
    // unsigned keeps a byte above 0x7f from spreading its sign over the upper bits.
    uint32_t n = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) n |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) n |= static_cast<unsigned char>(s[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // Missing input bytes become padding: "h" is 0x680000, whose first two groups are 26 and 0,
    // giving "aA==".
    out += i + 1 < s.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < s.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// As long as a SHA-256 digest in hex, so it passes as a certificate pin.
const std::string kPin(64, 'f');

// A reason quotes the scheme only when it has the shape of one: 33 letters or a leading digit make
// the link unparsable. Schemes are compared with their case, so VLESS is unknown. The escaped
// extras are a JSON text cut short, {"a", and the valid text [1], which is refused because it is
// not an object. A plugin option can decide as well: mode=quic on v2ray-plugin counts as the quic
// transport. Where several reasons apply, one is given, and a removed transport comes before the
// TLS and REALITY checks.
TEST(LinkSkipReason, Table) {
  struct Case {
    std::string link;
    const char* reason;  // nullptr: a usable link
  } cases[] = {
      {"vless://id@h:443?type=ws&security=tls", nullptr},
      {"  trojan://pw@h:443  ", nullptr},
      // Lines of other schemes, and lines that are no link at all.
      {"tuic://u:p@h:443", "unknown scheme tuic"},
      {"hysteria://h:443?auth=x", "unknown scheme hysteria"},
      {"VLESS://id@h:443", "unknown scheme VLESS"},
      {"socks5+tls://h:1", "unknown scheme socks5+tls"},
      {std::string(33, 'a') + "://h", "unparsable link"},
      {"1ab://h", "unparsable link"},
      {"://h", "unparsable link"},
      {"just text", "unparsable link"},
      {"vless://h:443", "unparsable link"},
      {"ss://rc4-md5:pw@h:1", "unparsable link"},
      {"hy2://pw@h:0-5", "unparsable link"},
      // Transports the core has removed.
      {"vless://id@h:443?type=h2&security=tls", "transport h2 removed"},
      {"trojan://pw@h:443?type=http", "transport h2 removed"},
      {"vless://id@h:443?type=quic", "transport quic removed"},
      {"vless://id@h:443?type=kcp&headerType=wechat-video", "transport kcp header removed"},
      {"vless://id@h:443?type=kcp&seed=s", "transport kcp seed removed"},
      {"vless://id@h:443?type=kcp&headerType=none", nullptr},
      {"vless://id@h:443?type=tcp&headerType=http&seed=s", nullptr},
      {"vmess://" + b64(R"({"add":"h","port":443,"id":"u","net":"h2","tls":"tls"})"), "transport h2 removed"},
      {"vmess://" + b64(R"({"add":"h","port":443,"id":"u","net":"kcp","type":"srtp"})"),
       "transport kcp header removed"},
      {"vmess://" + b64(R"({"add":"h","port":443,"id":"u","net":"kcp","type":"none","path":"seed"})"),
       "transport kcp seed removed"},
      {"vmess://" + b64(R"({"add":"h","port":443,"id":"u","net":"ws","type":"srtp","path":"/p"})"), nullptr},
      {"ss://" + b64("aes-128-gcm:pw") + "@h:443?plugin=v2ray-plugin%3Bmode%3Dquic",
       "transport quic removed"},
      // Certificate checks off: only a pin makes up for them.
      {"vless://id@h:443?security=tls&insecure=1", "insecure TLS without a pin"},
      {"vless://id@h:443?security=tls&allowInsecure=true", "insecure TLS without a pin"},
      {"trojan://pw@h:443?allowInsecure=1", "insecure TLS without a pin"},
      {"trojan://pw@h:443?allowInsecure=1&pcs=" + kPin, nullptr},
      {"vless://id@h:443?security=tls&insecure=0", nullptr},
      {"vless://id@h:443?security=reality&insecure=1&pbk=k", nullptr},
      {"hysteria2://pw@h/?insecure=1", "insecure TLS without a pin"},
      {"hysteria2://pw@h/?insecure=1&pinSHA256=" + kPin, nullptr},
      {"hy2://pw@h/?insecure=1&pcs=" + kPin, nullptr},
      // Combinations the core refuses when it loads the document.
      {"vless://id@h:443?type=ws&security=reality&pbk=k", "reality over ws"},
      {"vless://id@h:443?type=httpupgrade&security=reality&pbk=k", "reality over httpupgrade"},
      {"trojan://pw@h:443?type=kcp&security=reality&pbk=k", "reality over kcp"},
      {"vless://id@h:443?type=grpc&security=reality&pbk=k", nullptr},
      {"vless://id@h:443?type=xhttp&security=reality&pbk=k", nullptr},
      {"vless://id@h:443?type=raw&security=reality&pbk=k", nullptr},
      {"vless://id@h:443?security=reality&pbk=k&flow=xtls-rprx-vision", nullptr},
      {"vless://id@h:443?security=tls&flow=xtls-rprx-vision-udp443", nullptr},
      {"vless://id@h:443?security=tls&flow=xtls-rprx-direct", "unsupported flow"},
      {"vless://id@h:443?security=tls&flow=%3Cb%3E", "unsupported flow"},  // never the provider's text
      // A removed transport is said first.
      {"vless://id@h:443?type=h2&security=tls&insecure=1", "transport h2 removed"},
      {"vless://id@h:443?type=h2&security=reality&pbk=k", "transport h2 removed"},
      {"vless://id@h:443?type=ws&security=reality&pbk=k&flow=xtls-rprx-splice", "reality over ws"},
      // Reasons of their own kind.
      {"vless://id@h:443?type=xhttp&extra=%7B%22a%22", "bad xhttp extra"},
      {"vless://id@h:443?type=xhttp&extra=%5B1%5D", "bad xhttp extra"},
      {"vless://id@h:443?type=ws&extra=%7B%22a%22", nullptr},  // only xhttp reads it
      {"ss://" + b64("aes-128-gcm:pw") + "@h:8388/?plugin=obfs-local%3Bobfs%3Dhttp", "ss plugin obfs"},
      {"ss://aes-128-gcm:pw@h:8388?plugin=simple-obfs;obfs=tls", "ss plugin obfs"},
      {"ss://aes-128-gcm:pw@h:8388?plugin=v2ray-plugin%3Bmux%3D4", "ss plugin mux"},
      {"ss://aes-128-gcm:pw@h:8388?plugin=v2ray-plugin%3Bmux%3D0", nullptr},
      {"ss://aes-128-gcm:pw@h:8388?plugin=kcptun", "unparsable link"},
  };
  for (const auto& c : cases) {
    auto got = linkSkipReason(c.link);
    // Both sides turn "no reason" into the same words, since a null pointer cannot be compared as
    // a string, and a failure then prints something readable.
    EXPECT_EQ(got.value_or("(usable)"), c.reason ? c.reason : "(usable)") << c.link;
  }
}

TEST(LinkCheck, RefusedLinksStillGiveTheirOutbound) {
  // The outbound is what the link says (its fingerprint stays that of the
  // link); the check says why no document may carry it.
  struct Case {
    // The network is the core's name, which can differ from the link's: h2 becomes "http", hy2
    // gives "hysteria", and a link without a type is "tcp".
    std::string link, network, message;
  } cases[] = {
      {"vless://id@h:443?type=h2&security=tls", "http", "transport h2 was removed from the core"},
      {"vless://id@h:443?type=kcp&seed=s", "kcp", "transport kcp seed was removed from the core"},
      {"trojan://pw@h:443?allowInsecure=1", "tcp", "insecure TLS without a pin"},
      {"hy2://pw@h?insecure=1", "hysteria", "insecure TLS without a pin"},
      {"vless://id@h:443?type=ws&security=reality&pbk=k", "ws",
       "REALITY over ws is not supported by the core"},
      {"vless://id@h:443?flow=xtls-rprx-direct", "tcp",
       "flow \"xtls-rprx-direct\" is not supported by the core"},
  };
  for (const auto& c : cases) {
    // A new check for each link, so that a refusal noted for one cannot carry over to the next.
    LinkCheck check;
    auto ob = ParseShareLink(c.link, "t", &check);
    ASSERT_TRUE(ob.has_value()) << c.link;
    EXPECT_EQ((*ob)["streamSettings"]["network"], c.network) << c.link;
    // The search leaves out the first letter to match both "insecure" and "allowInsecure".
    EXPECT_FALSE(ob->dump().find("nsecure") != std::string::npos) << c.link;  // never allowInsecure
    // This message is the longer wording and may quote the link, as the flow case does, where the
    // counted reason says only "unsupported flow".
    EXPECT_EQ(check.refusalMessage(), c.message) << c.link;
    // One overload works from the parsed result and its check, the other from the link's text.
    // They must agree, or the same link would be counted differently depending on the caller.
    EXPECT_EQ(linkSkipReason(ob, check), linkSkipReason(c.link)) << c.link;
  }
  LinkCheck none;
  // The opposite case: a link the core accepts leaves the check without a refusal, and the message
  // is empty.
  ASSERT_TRUE(ParseShareLink("vless://id@h:443?security=tls", "t", &none));
  EXPECT_FALSE(none.coreRefuses());
  EXPECT_EQ(none.refusalMessage(), "");
}

}  // namespace
}  // namespace tovrask
