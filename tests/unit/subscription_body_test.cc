#include "subscription/body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrask {
namespace {

using Links = std::vector<std::string>;

constexpr const char* kVless = "vless://u@h.example.com:443?security=tls#A";
constexpr const char* kSS = "ss://YWVzLTI1Ni1nY206cHc@s.example.com:8388#B";

// An independent encoder, so that the decoder is not checked against itself.
std::string b64(const std::string& s, bool urlSafe, bool pad) {
  static const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = urlSafe ? kURL : kStd;
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
  }
  if (i < s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (i + 1 < s.size() ? (unsigned char)s[i + 1] << 8 : 0);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (i + 1 < s.size()) out += a[(v >> 6) & 63];
    if (pad) out += i + 1 < s.size() ? "=" : "==";
  }
  return out;
}

TEST(ParseSubscriptionBody, Cases) {
  // A body whose base64 holds '?', '>' and '~' so that both alphabets differ.
  std::string two = std::string(kVless) + "?>~\n" + kSS + "\n";
  Links twoLinks = {std::string(kVless) + "?>~", kSS};
  struct Case {
    const char* what;
    std::string body;
    Links want;
  } cases[] = {
      {"base64, standard, padded", b64(two, false, true), twoLinks},
      {"base64, standard, unpadded", b64(two, false, false), twoLinks},
      {"base64, URL-safe, padded", b64(two, true, true), twoLinks},
      {"base64, URL-safe, unpadded, wrapped in white space", "\r\n  " + b64(two, true, false) + "\n\n",
       twoLinks},
      {"plain with CRLF, blanks, comments and other text",
       "# header\r\n\r\nvless://a@h:1#x\r\nhello world\r\n  trojan://p@t:443  \r\n#vless://c@h:3\r\n",
       {"vless://a@h:1#x", "trojan://p@t:443"}},
      {"all four schemes, duplicates stay",
       "vmess://e30=\nss://x\nvless://a@h:1\nvless://a@h:1\ntrojan://p@t:1",
       {"vmess://e30=", "ss://x", "vless://a@h:1", "vless://a@h:1", "trojan://p@t:1"}},
      {"capital scheme and unknown schemes are dropped",
       "VLESS://a@h:1\ntuic://p@h:1\nhy2://p@h:1\nvless://b@h:2",
       {"hy2://p@h:1", "vless://b@h:2"}},
      {"scheme not at the start of the line", "see vless://a@h:1", {}},
      {"empty", "", {}},
      {"white space only", " \n\t\r\n", {}},
      {"an HTML page", "<!DOCTYPE html>\n<html><body>Not found</body></html>\n", {}},
      {"base64 of text without links is read as plain text", b64("hello\nworld\n", false, true), {}},
      {"binary garbage", std::string("\x00\xff\xfe\x01vless://\x80\n\x00", 13), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSubscriptionBody(c.body), c.want) << c.what;
  }
}

TEST(HasSchemeAnywhere, Cases) {
  struct Case {
    const char* s;
    bool want;
  } cases[] = {
      {"x vmess://y", true}, {"trojan://", true}, {"ss://", true},
      {"vless://", true},    {"VLESS://", false}, {"ss:/", false},
      {"", false},           {"tuic://h", false}, {"hy2://h", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hasSchemeAnywhere(c.s), c.want) << c.s;
}

TEST(LinkName, Cases) {
  struct Case {
    const char* link;
    int64_t idx;
    const char* want;
  } cases[] = {
      {"vless://u@h:1#My+Node%20A", 1, "My Node A"},
      {"vless://u@h:1#", 3, "node-3"},
      {"vless://u@h:1#%zz", 4, "node-4"},
      {"vless://u@h:1#a%2", 5, "node-5"},
      {"vmess://eyJwcyI6Im5hbWUifQ==", 2, "node-2"},
      {"trojan://p@h:1#first#second", 1, "second"},
      {"trojan://p@h:1#%20", 1, " "},  // not trimmed
      {"ss://x#%F0%9F%87%A9%F0%9F%87%AA%20DE", 1, "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA DE"},
  };
  for (const auto& c : cases) EXPECT_EQ(linkName(c.link, c.idx), c.want) << c.link;
}

}  // namespace
}  // namespace tovrask
