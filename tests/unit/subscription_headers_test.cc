/*
 * Checks how a subscription's fields become the headers of its HTTP request and how its hardware
 * identifier is made and kept. applyHappHeaders merges defaults, device fields and the user's
 * extra lines under canonical names, withoutCredentials strips the sensitive ones, and headerLines
 * renders the list as text or refuses it. The identifier is passed into applyHappHeaders as a
 * plain string, so the header tests touch no files. The resolveHWIDIn test does: it walks one
 * state directory through a fixed sequence, where later steps rely on the file that earlier ones
 * left.
 */
#include "subscription/headers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "subscription/hwid.h"
#include "support/temp_dir.h"

namespace tovrask {
namespace {

// The identifier files of these tests are real files in private directories.
RealSystem sys;

// The name matters to the identifier test: resolveHWIDIn stores the value in a file called after
// it, here "s.hwid".
Subscription sub() {
  Subscription s;
  s.Name = "s";
  return s;
}

TEST(CanonicalHeaderKey, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-hwid", "X-Hwid"},
      {"USER-AGENT", "User-Agent"},
      {"x-device-os", "X-Device-Os"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x_y-z9", "X_y-Z9"},
      {"bad name", "bad name"},
      {"x:y", "x:y"},
      {"", ""},
  };
  // Only the first letter and letters right after a hyphen are raised, so "x_y-z9" keeps its small
  // y. A name with a character that is not allowed, such as a space or colon, comes back unchanged
  // for headerLines to refuse.
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(ApplyHappHeaders, Cases) {
  struct Case {
    const char* what;
    Subscription s;
    std::string hwid;
    HeaderList want;
  };
  Subscription dflt = sub();
  Subscription full = sub();
  full.UA = "UA/1";
  full.DeviceOS = "OpenWrt";
  full.VerOS = "23.05";
  full.DeviceModel = "AX3000";
  Subscription extra = sub();
  // A line without a colon adds nothing, while "X-Empty:" adds a header with an empty value. Names
  // are matched after canonicalising, so "USER-AGENT: mine" replaces the default instead of adding
  // a second User-Agent.
  extra.Headers = {"x-custom:  a:b ", "no colon", "USER-AGENT: mine", "x-custom: later", "X-Empty:"};
  Subscription replacesHwid = sub();
  replacesHwid.Headers = {"x-HWID: set by hand"};
  Case cases[] = {
      {"defaults", dflt, "", {{"User-Agent", "Happ/3.13.0"}}},
      {"every field",
       full,
       "id-1",
       {{"User-Agent", "UA/1"},
        {"X-Hwid", "id-1"},
        {"X-Device-Os", "OpenWrt"},
        {"X-Ver-Os", "23.05"},
        {"X-Device-Model", "AX3000"}}},
      {"extra headers last, later ones win",
       extra,
       "",
       {{"User-Agent", "mine"}, {"X-Custom", "later"}, {"X-Empty", ""}}},
      {"an extra header replaces the identifier",
       replacesHwid,
       "id-2",
       {{"User-Agent", "Happ/3.13.0"}, {"X-Hwid", "set by hand"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(applyHappHeaders(c.s, c.hwid), c.want) << c.what;
}

TEST(HeaderLines, EmptyValuesAndRefusals) {
  // libcurl reads "Name:" with nothing after it as an order to drop that header; "Name;" is its
  // form for sending one with an empty value.
  auto ok = headerLines({{"User-Agent", "x"}, {"X-Empty", ""}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"User-Agent: x", "X-Empty;"}));
  struct Case {
    HeaderList h;
    const char* want;
  } cases[] = {
      {{{"bad name", "v"}}, "invalid header field name \"bad name\""},
      {{{"", "v"}}, "invalid header field name \"\""},
      {{{"X-A", "v\r\nX-Injected: 1"}}, "invalid header field value for \"X-A\""},
      {{{"X-A", std::string("v\0w", 3)}}, "invalid header field value for \"X-A\""},
  };
  // A CR LF inside a value would end the header and start another one, so the whole list is
  // refused. The NUL case passes an explicit length of 3 because a plain literal would stop at
  // "v".
  for (const auto& c : cases) {
    auto r = headerLines(c.h);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST(WithoutCredentials, DropsAuthorizationProxyAuthorizationAndCookie) {
  Subscription s = sub();
  // The names are in lower case to show that the filter works however the user typed them;
  // "Cookie2" shows that it compares whole names and not prefixes.
  s.Headers = {"authorization: Bearer t", "cookie: a=b", "proxy-authorization: Basic x", "x-custom: 1",
               "Cookie2: kept"};
  EXPECT_EQ(
      withoutCredentials(applyHappHeaders(s, "id")),
      (HeaderList{{"User-Agent", "Happ/3.13.0"}, {"X-Hwid", "id"}, {"X-Custom", "1"}, {"Cookie2", "kept"}}));
}

bool isUUID4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison catches both a hyphen in the wrong place and a missing one.
    if (hyphen != (id[i] == '-')) return false;
    if (!hyphen && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
  }
  // Index 14 holds the version digit; index 19 holds the variant, whose top two bits are 10, which
  // leaves 8, 9, a or b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(HWID, FormatSetsVersionAndVariant) {
  // All ones and all zeros together prove that the fixed bits are both cleared and set: byte 6
  // goes from ff to 4f and from 00 to 40, byte 8 from ff to bf and from 00 to 80.
  std::array<unsigned char, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(formatHWID(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(formatHWID({}), "00000000-0000-4000-8000-000000000000");
  std::string a = generateHWID(sys), b = generateHWID(sys);
  EXPECT_TRUE(isUUID4(a)) << a;
  EXPECT_NE(a, b);
}

TEST(HWID, ResolveModes) {
  TempDir tmp;
  // The directory is deliberately not created here: the literal modes must leave it absent, and
  // "auto" must create it.
  std::string dir = tmp.path() + "/state";
  Subscription s = sub();
  EXPECT_EQ(resolveHWIDIn(sys, dir, s), "");
  // Only the exact text "auto" asks for a stored identifier. Other values are sent as they are,
  // with case and spaces kept.
  s.HWID = "AUTO";
  EXPECT_EQ(resolveHWIDIn(sys, dir, s), "AUTO");
  s.HWID = " fixed ";
  EXPECT_EQ(resolveHWIDIn(sys, dir, s), " fixed ");
  EXPECT_FALSE(fileExists(dir));

  s.HWID = "auto";
  std::string id = resolveHWIDIn(sys, dir, s);
  EXPECT_TRUE(isUUID4(id)) << id;
  EXPECT_EQ(readFile(dir + "/s.hwid").value_or(""), id);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/s.hwid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fileExists(dir + "/s.hwid.tmp"));
  // The second call must read the file back, otherwise the identifier would change with each
  // fetch.
  EXPECT_EQ(resolveHWIDIn(sys, dir, s), id);

  // A stored value wins over generating one, and its trailing newline is trimmed because it could
  // not go into a header.
  ASSERT_TRUE(writeFile(dir + "/s.hwid", "stored-id\n"));
  EXPECT_EQ(resolveHWIDIn(sys, dir, s), "stored-id");
  // White space only: no identifier, and the file is left alone.
  ASSERT_TRUE(writeFile(dir + "/s.hwid", " \n"));
  EXPECT_EQ(resolveHWIDIn(sys, dir, s), "");
  EXPECT_EQ(readFile(dir + "/s.hwid").value_or(""), " \n");
  // A name that would leave the directory: an identifier, but no file.
  Subscription bad = s;
  bad.Name = "../s";
  std::string once = resolveHWIDIn(sys, dir, bad);
  EXPECT_TRUE(isUUID4(once));
  // With nothing stored, a second call has nothing to read back and generates a different value.
  EXPECT_NE(resolveHWIDIn(sys, dir, bad), once);
  EXPECT_FALSE(fileExists(tmp.path() + "/s.hwid"));
  // An empty file is replaced by a new identifier.
  ASSERT_TRUE(writeFile(dir + "/s.hwid", ""));
  std::string fresh = resolveHWIDIn(sys, dir, s);
  EXPECT_TRUE(isUUID4(fresh));
  EXPECT_EQ(readFile(dir + "/s.hwid").value_or(""), fresh);
}

}  // namespace
}  // namespace tovrask
