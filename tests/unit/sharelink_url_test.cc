#include "sharelink/url.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "sharelink/decimal.h"

#include <utility>
#include <vector>

namespace tovrask {
namespace {

TEST(ShareURL, Parts) {
  struct Case {
    std::string in;
    std::string user, password, host, port, path, fragment;
  };
  const Case cases[] = {
      {"vless://id@example.com:443", "id", "", "example.com", "443", "", ""},
      // The user part ends at the last "@"; only the first ":" splits it.
      {"trojan://p@ss:w:x@h:1/p%20q#My%20Node", "p@ss", "w:x", "h", "1", "/p q", "My Node"},
      {"vless://a%2Fb%40c@h:1", "a/b@c", "", "h", "1", "", ""},
      {"vless://[2001:db8::1]:443?x=1", "", "", "2001:db8::1", "443", "", ""},
      {"vless://u@[fe80::1%25eth0]:8", "u", "", "fe80::1%eth0", "8", "", ""},
      {"vless://u@h", "u", "", "h", "", "", ""},
      {"vless://u@h:", "u", "", "h", "", "", ""},
      {"vless://u@:443", "u", "", "", "443", "", ""},
      {"vless://h%41st:5", "", "", "hAst", "5", "", ""},
      {"vless://u@b\xc3\xbc\x63her.example:5", "u", "", "b\xc3\xbc\x63her.example", "5", "", ""},
      // "+" is a space only in the query.
      {"vless://a+b@h:1/x+y#f+g", "a+b", "", "h", "1", "/x+y", "f+g"},
      {"vless:opaque", "", "", "", "", "opaque", ""},
  };
  for (const Case& c : cases) {
    TextArena text;
    ShareURL u;
    auto st = parseShareURL(c.in, text, u);
    ASSERT_TRUE(st.has_value()) << quote(c.in) << ": " << st.error().message;
    EXPECT_EQ(u.user, c.user) << quote(c.in);
    EXPECT_EQ(u.password, c.password) << quote(c.in);
    EXPECT_EQ(u.host, c.host) << quote(c.in);
    EXPECT_EQ(u.port, c.port) << quote(c.in);
    EXPECT_EQ(u.path, c.path) << quote(c.in);
    EXPECT_EQ(u.fragment, c.fragment) << quote(c.in);
  }
}

TEST(ShareURL, Errors) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"vless://u@h:x", R"(parse "vless://u@h:x": invalid port ":x" after host)"},
      {"vless://u@h:-1", R"(parse "vless://u@h:-1": invalid port ":-1" after host)"},
      {"vless://u@[::1]x", R"(parse "vless://u@[::1]x": invalid port "x" after host)"},
      {"vless://u@[::1:443", R"(parse "vless://u@[::1:443": missing ']' in host)"},
      {"vless://u@[::g]:1", R"(parse "vless://u@[::g]:1": invalid character "g" in host name)"},
      {"vless://u@a:b:443", R"(parse "vless://u@a:b:443": invalid character ":" in host name)"},
      {"vless://u@h<t:1", R"(parse "vless://u@h<t:1": invalid character "<" in host name)"},
      {"vless://u@h t:1", R"(parse "vless://u@h t:1": invalid character " " in host name)"},
      {"vless://u\"x@h:1", R"(parse "vless://u\"x@h:1": invalid userinfo)"},
      {"vless://u x@h:1", R"(parse "vless://u x@h:1": invalid userinfo)"},
      {"vless://u%zz@h:1", R"(parse "vless://u%zz@h:1": invalid URL escape "%zz")"},
      // The password never shows, not even its bad escape.
      {"vless://u:p%4@h:1", R"(parse "vless://u:xxxxx@h:1": invalid URL escape in the password)"},
      {"ss://aes-256-gcm:s3cret@h:x", R"(parse "ss://aes-256-gcm:xxxxx@h:x": invalid port ":x" after host)"},
      {"vless://a:b@c@h:x", R"(parse "vless://a:xxxxx@h:x": invalid port ":x" after host)"},
      {"vless://u@h%:1", R"(parse "vless://u@h%:1": invalid URL escape "%")"},
      {"vless://u@[::1%eth0]:1", R"(parse "vless://u@[::1%eth0]:1": invalid URL escape "%et")"},
      {"vless://u@h:1/a%g0", R"(parse "vless://u@h:1/a%g0": invalid URL escape "%g0")"},
      {"vless://u@h:1#%", R"(parse "vless://u@h:1#%": invalid URL escape "%")"},
      {"vless://u@h:1?a=1\tb", R"(parse "vless://u@h:1?a=1\tb": invalid control character in URL)"},
      {"vless://u@h:1#\x7f", R"(parse "vless://u@h:1#\x7f": invalid control character in URL)"},
      {"://h", R"(parse "://h": missing protocol scheme)"},
      {"1x://h", R"(parse "1x://h": missing protocol scheme)"},
      {"", R"(parse "": missing protocol scheme)"},
  };
  for (const Case& c : cases) {
    TextArena text;
    ShareURL u;
    auto st = parseShareURL(c.in, text, u);
    ASSERT_FALSE(st.has_value()) << quote(c.in);
    EXPECT_EQ(st.error().message, c.want) << quote(c.in);
  }
}

TEST(RedactURL, HidesPasswordsKeepsUserNames) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"http://user:s3cret@host:99999/x", "http://user:xxxxx@host:99999/x"},
      {"https://user:p:w@d@host/a@b?c=d:e@f#g", "https://user:xxxxx@host/a@b?c=d:e@f#g"},
      {"http://user@host/x", "http://user@host/x"},
      {"http://user:@host/", "http://user:@host/"},
      {"http://host:8080/p?u=a:b@c", "http://host:8080/p?u=a:b@c"},
      {"no url here: a:b@c", "no url here: a:b@c"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
  EXPECT_EQ(redactURLs("Failed \"ftp://u:pw@h\" then http://a:b@h:1/x and https://c:d@e"),
            "Failed \"ftp://u:xxxxx@h\" then http://a:xxxxx@h:1/x and https://c:xxxxx@e");
  EXPECT_EQ(redactURLs("plain text, no links"), "plain text, no links");
}

TEST(ShareURL, Query) {
  struct Case {
    std::string raw;
    std::vector<std::pair<std::string, std::string>> want;  // key, value (empty also when absent)
  };
  const Case cases[] = {
      {"type=ws&path=%2Fa%2Bb&host=c+d", {{"type", "ws"}, {"path", "/a+b"}, {"host", "c d"}, {"sni", ""}}},
      // First value wins, also over a later well-formed one.
      {"sni=a&sni=b", {{"sni", "a"}}},
      // A bad pair is dropped and does not hide a later good value.
      {"sni=%zz&sni=ok", {{"sni", "ok"}}},
      {"a=1;b=2&c=3", {{"a", ""}, {"b", ""}, {"c", "3"}}},
      {"k%=1&v=%4&w=2", {{"k%", ""}, {"k", ""}, {"v", ""}, {"w", "2"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"a=b=c&&=v", {{"a", "b=c"}, {"", "v"}}},
      // Keys are compared decoded.
      {"%73ni=x&s%6Ei=y&a+b=1", {{"sni", "x"}, {"a b", "1"}}},
      {"", {{"", ""}}},
  };
  for (const Case& c : cases) {
    TextArena text;
    std::string link = "vless://u@h:1?" + c.raw;  // the parts are views of it
    ShareURL u;
    ASSERT_TRUE(parseShareURL(link, text, u).has_value()) << quote(c.raw);
    for (const auto& [key, want] : c.want) EXPECT_EQ(u.query(key), want) << quote(c.raw) << " " << key;
  }
  // More pairs than the index holds: the same answers from the text itself.
  std::string many = "vless://u@h:1?";
  for (int k = 0; k < 40; ++k)
    many += "k" + std::to_string(k) + "=" + (k == 39 ? "a%2Bb+c" : std::to_string(k)) + "&";
  many += "k5=again&bad=%z&;=x";
  TextArena manyText;
  ShareURL m;
  ASSERT_TRUE(parseShareURL(many, manyText, m).has_value());
  EXPECT_FALSE(m.indexed);
  EXPECT_EQ(m.query("k0"), "0");
  EXPECT_EQ(m.query("k5"), "5");
  EXPECT_EQ(m.query("k39"), "a+b c");
  EXPECT_EQ(m.query("bad"), "");

  TextArena text;
  ShareURL u;
  ASSERT_TRUE(parseShareURL("vless://u@h:1?sni=%zz;&type=grpc#x?y=1", text, u).has_value());
  EXPECT_TRUE(u.indexed);
  EXPECT_EQ(u.query("type"), "grpc");
  EXPECT_EQ(u.query("sni"), "");
  EXPECT_EQ(u.fragment, "x?y=1");
}

TEST(PercentDecode, PlusAndEscapes) {
  EXPECT_EQ(percentDecode("My+Node%20A", true), "My Node A");
  EXPECT_EQ(percentDecode("My+Node%20A", false), "My+Node A");
  EXPECT_EQ(percentDecode("%e4%B8%AD", false), "\xe4\xb8\xad");
  EXPECT_EQ(percentDecode("%zz", true), std::nullopt);
  EXPECT_EQ(percentDecode("a%2", true), std::nullopt);
}

TEST(ReadDecimal, Strict) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"443", 443},
      {"+443", 443},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 443", std::nullopt},
      {"443 ", std::nullopt},
      {"0x1bb", std::nullopt},
      {"4.5", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readDecimal(c.in), c.want) << quote(c.in);
  }
}

}  // namespace
}  // namespace tovrask
