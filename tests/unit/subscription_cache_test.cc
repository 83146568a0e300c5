#include "subscription/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace tovrask {
namespace {

// The cache files of these tests are real files in private directories.
RealSystem sys;

Subscription sub(std::string name, bool enabled = true) {
  Subscription s;
  s.Name = std::move(name);
  s.Enabled = enabled;
  return s;
}

CachedNode node(std::string name, std::string uri, std::string fp, bool stale, int64_t count) {
  return CachedNode{std::move(name), std::move(uri), std::move(fp), stale, count, 100, 200};
}

TEST(SubCacheEncode, EmptyRecordHasNullNodesAndNoUserinfo) {
  SubCache c{"s1", 1700000000, {}, std::nullopt};
  EXPECT_EQ(encodeSubCache(c), "{\n  \"name\": \"s1\",\n  \"updated\": 1700000000,\n  \"nodes\": null\n}");
}

TEST(SubCacheEncode, FieldOrderEscapesAndOptionalUserinfoKeys) {
  SubUserinfo u{1, 2, 10, 1800000000, 7, "", 0};
  SubCache c{"s", 5, {node("a<b", "vless://u@h.example.com:443?a=1&b=2#x", "0123456789abcdef", true, 2)}, u};
  EXPECT_EQ(encodeSubCache(c),
            "{\n"
            "  \"name\": \"s\",\n"
            "  \"updated\": 5,\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"name\": \"a\\u003cb\",\n"
            "      \"uri\": \"vless://u@h.example.com:443?a=1\\u0026b=2#x\",\n"
            "      \"fingerprint\": \"0123456789abcdef\",\n"
            "      \"stale\": true,\n"
            "      \"stale_count\": 2,\n"
            "      \"first_seen\": 100,\n"
            "      \"last_seen\": 200\n"
            "    }\n"
            "  ],\n"
            "  \"userinfo\": {\n"
            "    \"upload\": 1,\n"
            "    \"download\": 2,\n"
            "    \"total\": 10,\n"
            "    \"expire\": 1800000000,\n"
            "    \"remaining\": 7\n"
            "  }\n"
            "}");
  c.Userinfo->Raw = "upload=1";
  c.Userinfo->FetchedAt = 9;
  std::string text = encodeSubCache(c);
  EXPECT_NE(text.find("\"remaining\": 7,\n    \"raw\": \"upload=1\",\n    \"fetched_at\": 9\n"),
            std::string::npos)
      << text;
}

// What the body was follows the usage record, each key left out when it
// says nothing; the reasons in byte order whatever their insertion.
TEST(SubCacheEncode, FormatSkippedAndIgnored) {
  SubCache c{"s", 5, {}, SubUserinfo{1, 2, 10, 0, 7, "", 0}};
  c.Format = "clash";
  c.Skipped = {{"unsupported type tuic", 2}, {"transport h2 removed", 1}, {"Zz upper first", 1}};
  c.Ignored = 3;
  std::string text = encodeSubCache(c);
  EXPECT_NE(text.find("    \"remaining\": 7\n  },\n"
                      "  \"format\": \"clash\",\n"
                      "  \"skipped\": {\n"
                      "    \"Zz upper first\": 1,\n"
                      "    \"transport h2 removed\": 1,\n"
                      "    \"unsupported type tuic\": 2\n"
                      "  },\n"
                      "  \"ignored\": 3\n}"),
            std::string::npos)
      << text;
  SubCache back{"start", 0, {}, std::nullopt};
  decodeSubCache(text, back);
  EXPECT_EQ(back, c);

  SubCache plain{"s", 5, {}, std::nullopt};
  EXPECT_EQ(encodeSubCache(plain), "{\n  \"name\": \"s\",\n  \"updated\": 5,\n  \"nodes\": null\n}");
}

TEST(SubCacheDecode, Cases) {
  struct Case {
    const char* what;
    std::string text;
    SubCache want;
  };
  const Case cases[] = {
      {"not JSON", "{\"name\": \"x\", \"updated\": ", SubCache{"start", 0, {}, std::nullopt}},
      {"not an object", "[1, 2]", SubCache{"start", 0, {}, std::nullopt}},
      {"name in file replaces", "{\"name\": \"other\", \"updated\": 3}",
       SubCache{"other", 3, {}, std::nullopt}},
      {"wrong types keep their fields",
       "{\"name\": 7, \"updated\": \"soon\", \"nodes\": [{\"name\": 1, \"uri\": \"ss://x\", "
       "\"stale\": \"yes\", \"stale_count\": 1.5, \"first_seen\": 4}], \"userinfo\": 3}",
       SubCache{"start", 0, {CachedNode{"", "ss://x", "", false, 0, 4, 0}}, std::nullopt}},
      {"unknown keys ignored, null nodes and userinfo",
       "{\"extra\": {\"a\": 1}, \"nodes\": null, \"userinfo\": null, \"updated\": -2}",
       SubCache{"start", -2, {}, std::nullopt}},
      {"userinfo and escaped link",
       "{\"nodes\": [{\"uri\": \"a\\u0026b\", \"stale\": true, \"stale_count\": 3}],"
       " \"userinfo\": {\"total\": 9, \"raw\": \"r\", \"bogus\": 1}}",
       SubCache{"start", 0, {CachedNode{"", "a&b", "", true, 3, 0, 0}}, SubUserinfo{0, 0, 9, 0, 0, "r", 0}}},
      {"keys of nested unknown values are not fields",
       "{\"extra\": {\"name\": \"no\", \"nodes\": [1]}, \"list\": [{\"updated\": 5}],"
       " \"nodes\": [{\"meta\": {\"uri\": \"no\"}, \"uri\": \"yes\"}]}",
       SubCache{"start", 0, {CachedNode{"", "yes", "", false, 0, 0, 0}}, std::nullopt}},
      {"node entries that are not objects are empty entries",
       "{\"nodes\": [\"x\", 3, null, [1, {\"uri\": \"no\"}], {\"uri\": \"u\"}]}",
       SubCache{
           "start",
           0,
           {CachedNode{}, CachedNode{}, CachedNode{}, CachedNode{}, CachedNode{"", "u", "", false, 0, 0, 0}},
           std::nullopt}},
      {"nodes of the wrong type", "{\"nodes\": {\"name\": \"x\"}, \"updated\": 1}",
       SubCache{"start", 1, {}, std::nullopt}},
      {"malformed after good keys changes nothing",
       "{\"name\": \"x\", \"nodes\": [{\"uri\": \"u\"}], \"updated\": 1,",
       SubCache{"start", 0, {}, std::nullopt}},
      {"number out of range", "{\"updated\": 9223372036854775808}", SubCache{"start", 0, {}, std::nullopt}},
      {"skipped of the wrong types",
       "{\"format\": 3, \"skipped\": {\"a\": \"x\", \"b\": {\"c\": 1}, \"d\": 2}, \"ignored\": \"no\"}",
       SubCache{"start", 0, {}, std::nullopt, "", {{"d", 2}}, 0}},
      // Values the reader cannot hold lose their own field, never the file.
      {"unknown key beyond a double's range",
       "{\"name\": \"x\", \"extra\": 1e400, \"updated\": 7, \"nodes\": [{\"uri\": \"u\"}]}",
       SubCache{"x", 7, {CachedNode{"", "u", "", false, 0, 0, 0}}, std::nullopt}},
      {"an integer of 401 digits", std::string("{\"name\": \"x\", \"big\": -1") + std::string(400, '0') + "}",
       SubCache{"x", 0, {}, std::nullopt}},
      {"updated and a node's times beyond range",
       "{\"updated\": 1e400, \"nodes\": [{\"uri\": \"u\", \"first_seen\": -1E+999, \"last_seen\": 5}]}",
       SubCache{"start", 0, {CachedNode{"", "u", "", false, 0, 0, 5}}, std::nullopt}},
      {"lone surrogates read as the replacement character, pairs stay",
       "{\"nodes\": [{\"name\": \"a\\ud800b\", \"uri\": \"u\"}, {\"name\": "
       "\"\\udc00\\ud83d\\ude00\\ud800\\\"\\ud800\"}]}",
       SubCache{
           "start",
           0,
           {CachedNode{"a\xEF\xBF\xBD"
                       "b",
                       "u", "", false, 0, 0, 0},
            CachedNode{"\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD\"\xEF\xBF\xBD", "", "", false, 0, 0, 0}},
           std::nullopt}},
      {"bytes that are not UTF-8 read as the replacement character, the other nodes stay",
       "{\"nodes\": [{\"name\": \"DE \xFF #1\", \"uri\": \"u1\"}, {\"name\": \"\xE2\x82\xE2\x82\xAC\", "
       "\"uri\": \"u2\"}, {\"name\": \"ok\", \"uri\": \"u3\"}]}",
       SubCache{"start",
                0,
                {CachedNode{"DE \xEF\xBF\xBD #1", "u1", "", false, 0, 0, 0},
                 CachedNode{"\xEF\xBF\xBD\xE2\x82\xAC", "u2", "", false, 0, 0, 0},
                 CachedNode{"ok", "u3", "", false, 0, 0, 0}},
                std::nullopt}},
      // A byte order mark only where the library's reader takes one.
      {"a byte order mark before the document is skipped", "\xEF\xBB\xBF{\"name\": \"x\", \"updated\": 2}",
       SubCache{"x", 2, {}, std::nullopt}},
      {"a byte order mark anywhere else is malformed", " \xEF\xBB\xBF{\"name\": \"x\"}",
       SubCache{"start", 0, {}, std::nullopt}},
      {"numbers inside strings are text", "{\"name\": \"1e400\", \"updated\": 1.5e3}",
       SubCache{"1e400", 0, {}, std::nullopt}},
      {"malformed numbers stay malformed", "{\"updated\": 01}", SubCache{"start", 0, {}, std::nullopt}},
  };
  for (const auto& c : cases) {
    SubCache got{"start", 0, {}, std::nullopt};
    decodeSubCache(c.text, got);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(SubCacheFile, SaveThenLoadRoundTrips) {
  TempDir tmp;
  std::string dir = tmp.path() + "/subs";
  SubCache c{"prov",
             42,
             {node("n1", "trojan://p@t.example.com:443?security=tls&sni=t.example.com#n1", "aaaaaaaaaaaaaaaa",
                   false, 0),
              node("n2", "ss://x@s.example.com:1#n2", "bbbbbbbbbbbbbbbb", true, 1)},
             SubUserinfo{1, 2, 3, 4, 0, "raw", 99}};
  ASSERT_TRUE(SaveSubCacheTo(sys, dir, c));
  std::string path = dir + "/prov.json";
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(fileExists(path + ".tmp"));
  auto text = readFile(path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("security=tls\\u0026sni="), std::string::npos) << *text;
  EXPECT_EQ(text->back(), '}');
  EXPECT_EQ(LoadSubCacheFrom(sys, dir, "prov"), c);

  SubCache missing = LoadSubCacheFrom(sys, dir, "nothing");
  EXPECT_EQ(missing, (SubCache{"nothing", 0, {}, std::nullopt}));
}

TEST(SubCacheFile, SaveFailsWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  std::string blocker = tmp.path() + "/file";
  ASSERT_TRUE(writeFile(blocker, "x"));
  auto st = SaveSubCacheTo(sys, blocker + "/subs", SubCache{"s", 0, {}, std::nullopt});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "mkdir " + blocker + ": not a directory");
}

TEST(SubCacheFile, NamesThatLeaveTheDirectoryAreNeverWritten) {
  TempDir tmp;
  std::string dir = tmp.path() + "/subs";
  for (const char* name : {"../escape", "..", ""}) {
    auto st = SaveSubCacheTo(sys, dir, SubCache{name, 0, {}, std::nullopt});
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message,
              "subscription \"" + std::string(name) + "\": the name cannot be used as a file name");
  }
  EXPECT_FALSE(fileExists(dir));
  EXPECT_FALSE(fileExists(tmp.path() + "/escape.json"));
}

TEST(SubCacheMerge, AppendsCachedNodesOfEverySubscription) {
  TempDir tmp;
  ASSERT_TRUE(SaveSubCacheTo(sys, tmp.path(),
                             SubCache{"on",
                                      1,
                                      {node("a", "vless://a", "1111111111111111", false, 0),
                                       node("b", "vless://b", "2222222222222222", true, 2)},
                                      std::nullopt}));
  ASSERT_TRUE(
      SaveSubCacheTo(sys, tmp.path(),
                     SubCache{"off", 1, {node("a", "ss://c", "3333333333333333", false, 0)}, std::nullopt}));
  ASSERT_TRUE(writeFile(tmp.path() + "/broken.json", "not json"));

  Model m;
  m.Nodes.push_back(Node{"hand", true, "trojan://h", "", "", false});
  m.Subscriptions.push_back(sub("on"));
  m.Subscriptions.push_back(sub("nocache"));
  m.Subscriptions.push_back(sub("broken"));
  m.Subscriptions.push_back(sub("off", false));
  loadCacheNodesInto(sys, m, tmp.path());

  std::vector<Node> want = {
      Node{"hand", true, "trojan://h", "", "", false},
      Node{"a", true, "vless://a", "on", "1111111111111111", false},
      Node{"b", false, "vless://b", "on", "2222222222222222", true},
      Node{"a", true, "ss://c", "off", "3333333333333333", false},
  };
  EXPECT_EQ(m.Nodes, want);

  Model none;
  none.Subscriptions.push_back(sub("nocache"));
  loadCacheNodesInto(sys, none, tmp.path());
  EXPECT_TRUE(none.Nodes.empty());
}

}  // namespace
}  // namespace tovrask
