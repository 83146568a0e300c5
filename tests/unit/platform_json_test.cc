#include "platform/json.h"

#include <gtest/gtest.h>

namespace tovrask {
namespace {

TEST(JsonDump, IndentedSortedKeys) {
  Json v = {{"b", 1}, {"a", {{"z", true}, {"Z", nullptr}}}, {"c", Json::array({1, "x"})}};
  EXPECT_EQ(jsonDump(v),
            "{\n"
            "  \"a\": {\n"
            "    \"Z\": null,\n"
            "    \"z\": true\n"
            "  },\n"
            "  \"b\": 1,\n"
            "  \"c\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ]\n"
            "}");
}

TEST(JsonDump, OrderedKeepsFieldOrder) {
  OrderedJson v;
  v["stale_count"] = 2;
  v["name"] = "n";
  v["added"] = OrderedJson::array();
  EXPECT_EQ(jsonDump(v), "{\n  \"stale_count\": 2,\n  \"name\": \"n\",\n  \"added\": []\n}");
}

TEST(JsonDump, EmptyContainersAndNull) {
  Json v = {{"list", Json::array()}, {"map", Json::object()}, {"never", nullptr}};
  EXPECT_EQ(jsonDump(v), "{\n  \"list\": [],\n  \"map\": {},\n  \"never\": null\n}");
  EXPECT_EQ(jsonDump(Json::object()), "{}");
  EXPECT_EQ(jsonDump(Json::array()), "[]");
  EXPECT_EQ(jsonDump(Json()), "null");
}

TEST(JsonDump, CompactStyle) {
  Json v = {{"b", Json::array({1, 2})}, {"a", {{"k", "v"}}}, {"e", Json::object()}};
  EXPECT_EQ(jsonDump(v, JsonStyle::Compact), "{\"a\":{\"k\":\"v\"},\"b\":[1,2],\"e\":{}}");
}

TEST(JsonDump, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<a href='x'>&amp;</a>", "\"\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\t\x01", "\"\\n\\t\\u0001\""},
      {"日本 é", "\"日本 é\""},
      {"bad\xff" "x", "\"bad\xef\xbf\xbdx\""},   // invalid UTF-8 replaced by U+FFFD
      {"\xc3", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonDump(Json(c.in)), c.want) << "input " << c.in;
  }
  // Keys are strings too.
  EXPECT_EQ(jsonDump(Json{{"<&>", 1}}, JsonStyle::Compact), "{\"\\u003c\\u0026\\u003e\":1}");
}

TEST(JsonDump, NoTrailingNewline) {
  std::string s = jsonDump(Json{{"a", Json::array({Json::object()})}});
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), '}');
}

TEST(JsonParse, RoundTripAndError) {
  auto v = jsonParse("{\"b\":[1,{\"x\":\"\\u003c\"}],\"a\":null}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(jsonDump(*v, JsonStyle::Compact), "{\"a\":null,\"b\":[1,{\"x\":\"\\u003c\"}]}");

  auto o = jsonParseOrdered("{\"z\":1,\"a\":2}");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(jsonDump(*o, JsonStyle::Compact), "{\"z\":1,\"a\":2}");

  auto bad = jsonParse("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while "
            "parsing value - unexpected end of input; expected '[', '{', or a literal");
}

}  // namespace
}  // namespace tovrask
