/*
 * Checks JSON writing, parsing, splicing and comparison with a file, first on fixed texts and then
 * against the library's own dump. The writer is held to referenceDump, which escapes three more
 * characters in the library's output; tables of awkward strings and numbers and the documents of
 * RandomDoc go through that comparison in both styles, for sorted and for ordered objects. The
 * later tests take jsonDump's text as the expected result for descriptors, spliced documents and
 * files, so when a dump comparison fails too, start there. Seeds are fixed, so a failing document
 * comes back on the next run.
 */
#include "platform/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/utf8_cases.h"

namespace tovrask {
namespace {

// Json sorts keys by byte value, whatever order they were given in, so "Z" comes before "z".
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

// OrderedJson writes keys in the order of insertion; sorted, "added" would come first here.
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
      {"bad\xff"
       "x",
       "\"bad\xef\xbf\xbdx\""},  // invalid UTF-8 replaced by U+FFFD
      {"\xc3", "\"\xef\xbf\xbd\""},
  };
  // Each input is a single string value, so the expected text includes its quotes.
  for (const Case& c : cases) {
    EXPECT_EQ(jsonDump(Json(c.in)), c.want) << "input " << c.in;
  }
  // Keys are strings too.
  EXPECT_EQ(jsonDump(Json{{"<&>", 1}}, JsonStyle::Compact), "{\"\\u003c\\u0026\\u003e\":1}");
}

// The dump ends at the closing brace; a caller that wants a final newline adds it, as the
// jsonWriteFd test does with its trailer.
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
  // The message is the library's own, passed on word for word, so a library release that rewords
  // its errors would fail this line.
  EXPECT_EQ(bad.error().message,
            "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while "
            "parsing value - unexpected end of input; expected '[', '{', or a literal");
}

TEST(JsonParse, DepthIsBounded) {
  // Alternates arrays and objects so that both kinds count towards the depth: nest(3, "1") gives
  // [{"k":[1]}]. The second loop runs backwards because the closing brackets must mirror the
  // opening ones.
  auto nest = [](size_t n, std::string_view inner) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += inner;
    for (size_t i = n; i-- > 0;) s += i % 2 ? "}" : "]";
    return s;
  };
  // The limit is inclusive: a value inside exactly kMaxJsonDepth containers parses, and one
  // container more is refused.
  EXPECT_TRUE(jsonParse(nest(kMaxJsonDepth, "1")).has_value());
  auto deep = jsonParse(nest(kMaxJsonDepth + 1, "1"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "nesting deeper than 512 levels");
  // Brackets inside strings, escaped quotes included, are not nesting.
  std::string text = "[\"" + std::string(1000, '[') + "\\\"{{{\"]";
  auto flat = jsonParse(text);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->at(0).get<std::string>(), std::string(1000, '[') + "\"{{{");
}

// The library's own dump with the program's settings, plus <, > and &
// escaped: the text jsonDump must produce byte for byte.
template <class J>
std::string referenceDump(const J& v, JsonStyle style) {
  std::string raw = v.dump(style == JsonStyle::Indented ? 2 : -1, ' ', false, J::error_handler_t::replace);
  std::string out;
  // Working on the finished text is sound because <, > and & are no part of JSON's syntax and so
  // occur only inside strings and keys.
  for (char c : raw) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// Strings that probe every escape and every way UTF-8 can be well-formed,
// overlong, a surrogate, out of range, stray or cut short.
std::vector<std::string> trickyStrings() {
  std::vector<std::string> v = {
      "", "plain", "q\"b\\", "<&>", "a<b>c&d", "日本 é 😀",
  };
  v.insert(v.end(), utf8Cases().begin(), utf8Cases().end());
  for (int c = 0; c < 0x20; ++c) v.push_back(std::string("a") + static_cast<char>(c) + "b");
  // The length of 6 keeps the NUL and the two letters after it.
  v.push_back(std::string("nul\0in", 6));
  return v;
}

// A random document: strings and keys are random bytes drawn mostly from the
// bytes that matter to the escaping and UTF-8 handling.
template <class J>
class RandomDoc {
 public:
  explicit RandomDoc(uint32_t seed) : rng_(seed) {}

  J value(int depth) {
    // At depth 0 only the cases 0 to 6 are drawn, which are scalars and strings, so the recursion
    // ends there.
    switch (pick(depth > 0 ? 10 : 7)) {
      case 0:
        return J(nullptr);
      case 1:
        return J(pick(2) == 1);
      case 2:
        // Subtracts 0, 2^31 or 2^32 from a 32-bit number, which gives values from -4294967296 to
        // 4294967295.
        return J(static_cast<int64_t>(rng_()) - (int64_t{1} << 31) * pick(3));
      case 3:
        return J(static_cast<uint64_t>(rng_()) << 32 | rng_());
      case 4: {
        // NaN has no form in JSON and the library dumps it as null, so the writer has to do the
        // same.
        const double f[] = {0.5, -0.0, 1e300, 3.14159, 1.0, -2.5e-8, std::nan("")};
        return J(f[pick(7)]);
      }
      case 5:
      case 6:
        return J(text());
      case 7:
      case 8: {
        J o = J::object();
        // A key drawn twice, the empty one for instance, overwrites its earlier value, so the
        // object can end up with fewer than n members.
        for (uint32_t n = pick(5); n > 0; --n) o[text()] = value(depth - 1);
        return o;
      }
      default: {
        J a = J::array();
        for (uint32_t n = pick(5); n > 0; --n) a.push_back(value(depth - 1));
        return a;
      }
    }
  }

 private:
  uint32_t pick(uint32_t n) { return rng_() % n; }

  std::string text() {
    static const unsigned char kBytes[] = {'a',  'Z',  ' ',  '"',  '\\', '<',  '>',  '&',  '/',
                                           0,    0x1f, '\n', 0x7f, 0x80, 0x9f, 0xa0, 0xbf, 0xc0,
                                           0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    std::string s;
    for (uint32_t n = pick(12); n > 0; --n) {
      // Three bytes in four come from the table and the rest are arbitrary, so many strings are
      // invalid UTF-8 and need replacement characters.
      s += static_cast<char>(pick(4) == 0 ? rng_() & 0xff : kBytes[pick(sizeof kBytes)]);
    }
    return s;
  }

  std::mt19937 rng_;
};

template <class J>
void expectSameAsReference(const J& v, const std::string& what) {
  // Both styles are checked for each document; on a failure the document is printed in compact
  // form, whichever style failed.
  for (JsonStyle style : {JsonStyle::Indented, JsonStyle::Compact}) {
    ASSERT_EQ(jsonDump(v, style), referenceDump(v, style))
        << what << (style == JsonStyle::Indented ? " indented: " : " compact: ")
        << referenceDump(v, JsonStyle::Compact);
  }
}

template <class J>
void differentialTables() {
  const auto strings = trickyStrings();
  for (const std::string& s : strings) {
    expectSameAsReference(J(s), "string");
    // The same string is tried as a key and as a value, since both must be escaped alike.
    J o = J::object();
    o[s] = J::array({s, 1});
    expectSameAsReference(o, "key");
  }
  J all = J::object();
  for (size_t i = 0; i < strings.size(); ++i) all[strings[i]] = strings[strings.size() - 1 - i];
  expectSameAsReference(all, "all strings");

  const double inf = std::numeric_limits<double>::infinity();
  // Holds the extremes of the integer types, the smallest subnormal double, a negative zero, and
  // infinity and NaN, which the library writes as null.
  J nums = J::array({0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                     std::numeric_limits<uint64_t>::max(), 0.1, -0.0, 1.0, 1e300, 5e-324, inf, std::nan(""),
                     true, false, nullptr, J::array(), J::object()});
  expectSameAsReference(nums, "numbers");
  expectSameAsReference(J::object({{"f", J::array({1.5, J::object({{"g", 2.0}})})}}), "floats");

  // Deep enough that the indentation is longer than any fixed run of spaces.
  for (int depth : {40, 130}) {
    J deep = J::array({"leaf", 1.25});
    // Each turn adds an object and an array around the last result. With the inner array, 130
    // turns make 261 levels, so the leaf is indented by 522 spaces.
    for (int i = 0; i < depth; ++i) deep = J::object({{"k" + std::to_string(i), J::array({deep, i})}});
    expectSameAsReference(deep, "depth " + std::to_string(depth));
  }
}

TEST(JsonDump, SameTextAsLibraryOnTrickyDocuments) {
  differentialTables<Json>();
  differentialTables<OrderedJson>();
}

TEST(JsonDump, SameTextAsLibraryOnRandomDocuments) {
  RandomDoc<Json> sorted(1);
  RandomDoc<OrderedJson> ordered(2);
  for (int i = 0; i < 3000; ++i) {
    expectSameAsReference(sorted.value(4), "sorted doc " + std::to_string(i));
    expectSameAsReference(ordered.value(4), "ordered doc " + std::to_string(i));
  }
}

TEST(JsonWriteFd, WritesDumpAndTrailerAcrossBufferBoundaries) {
  RandomDoc<Json> gen(3);
  Json big = Json::array();
  while (big.size() < 20000) big.push_back(gen.value(4));
  // Makes sure the document is large enough to fill a 64 KiB buffer several times; a smaller one
  // would not test the boundaries.
  ASSERT_GT(jsonDump(big, JsonStyle::Compact).size(), 3u * 64 * 1024);
  for (JsonStyle style : {JsonStyle::Indented, JsonStyle::Compact}) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(jsonWriteFd(fileno(f), big, style, "\n"), 0);
    std::string got;
    // jsonWriteFd wrote through the descriptor and moved the offset it shares with the stream, so
    // the stream must go back to the start before reading.
    std::rewind(f);
    char buf[8192];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
    std::fclose(f);
    EXPECT_EQ(got, jsonDump(big, style) + "\n");
  }
  // A failed write comes back as the errno value, where 0 means success.
  EXPECT_EQ(jsonWriteFd(-1, big, JsonStyle::Compact), EBADF);
}

// Spliced lists give the text of the tree they stand for, at any depth: a
// list of elements, objects written from parts in key order (values as
// trees or as dumped text, re-indented), and null for a list left empty.
TEST(JsonSplice, SameTextAsTheTree) {
  const Json deep = {{"k", Json::array({1, Json{{"m", "<&>"}}})}};
  const Json parts = {{"q", Json::array({true, Json::object()})}, {"e", Json::array()}};
  Json want = {{"z", 1},
               {"doc",
                {{"list", Json::array({"first", Json{{"a", deep}, {"b", parts}, {"\u00e9", "v"}}, 7})},
                 {"empty", nullptr}}},
               {"plain", nullptr}};
  for (JsonStyle style : {JsonStyle::Indented, JsonStyle::Compact}) {
    // The skeleton is the wanted tree with null in the places to be filled. The splices refer to
    // these nodes by address, so the skeleton must not be changed once they are built.
    Json skeleton = want;
    skeleton["doc"]["list"] = nullptr;
    // Dumped as a document of its own, with indentation from column zero; the splice has to shift
    // it to its place inside the list.
    const std::string partsText = jsonDump(parts, style);
    const Json first = "first";
    std::vector<JsonSplice> splices = {
        {&skeleton["doc"]["list"],
         [&](JsonListWriter& out) {
           out.element(first);
           // The members are handed over out of order on purpose, while the wanted text has them
           // as a, b, é. Each carries its value either as a pointer to a tree or, with a null
           // pointer, as dumped text.
           std::vector<JsonMember> members = {
               {"\u00e9", nullptr, "\"v\""}, {"b", nullptr, partsText}, {"a", &deep, {}}};
           out.element(std::span<JsonMember>(members));
           out.element(Json(7));
         }},
        {&skeleton["doc"]["empty"], [](JsonListWriter&) {}},
    };
    EXPECT_EQ(jsonDump(skeleton, style, splices), jsonDump(want, style));
    TempDir tmp;
    std::string path = tmp.path() + "/doc.json";
    ASSERT_TRUE(writeFile(path, jsonDump(want, style)));
    EXPECT_TRUE(jsonSameAsFile(skeleton, style, path, splices));
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(jsonWriteFd(fileno(f), skeleton, style, "\n", splices), 0);
    // One byte longer than the dump to make room for the trailer; the count returned by fread then
    // fails the test if the output is short.
    std::string got(jsonDump(want, style).size() + 1, '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(got.data(), 1, got.size(), f), got.size());
    std::fclose(f);
    EXPECT_EQ(got, jsonDump(want, style) + "\n");
  }
}

}  // namespace
// A document compared with a file as it is written out, also across the
// comparison buffer (a document of about 200 KiB).
TEST(JsonSameAsFile, ExactBytesOnly) {
  TempDir tmp;
  Json big = Json::array();
  for (int i = 0; i < 6000; ++i) big.push_back({{"tag", "node_" + std::to_string(i)}, {"x", "<&>"}});
  // The small document fits in one comparison buffer and the big one does not, so a difference is
  // looked for in both situations.
  for (const Json& doc : {Json{{"a", 1}}, big}) {
    std::string text = jsonDump(doc);
    // The variants differ from the dump in length or in a single byte. "last byte" keeps the
    // length, so only a comparison that reads to the end can tell.
    struct Case {
      const char* name;
      std::string file;
      bool same;
    } cases[] = {
        {"same", text, true},
        {"longer", text + "\n", false},
        {"shorter", text.substr(0, text.size() - 1), false},
        {"last byte", text.substr(0, text.size() - 1) + "?", false},
        {"first byte", "x" + text.substr(1), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
      std::string path = tmp.path() + "/run.json";
      ASSERT_TRUE(writeFile(path, c.file));
      EXPECT_EQ(jsonSameAsFile(doc, JsonStyle::Indented, path), c.same) << c.name << " " << text.size();
    }
    // A missing file counts as different, not as an error.
    EXPECT_FALSE(jsonSameAsFile(doc, JsonStyle::Indented, tmp.path() + "/missing.json"));
  }
}

}  // namespace tovrask
