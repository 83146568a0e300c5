// The hand-written reader against the library's: the same verdict and the
// same events on well-formed, random and damaged text, and the mended
// values the library would refuse.
#include "platform/json_sax.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/utf8_cases.h"

namespace tovrask {
namespace {

// Every event as a line of text.
class Log final : public nlohmann::json_sax<Json> {
 public:
  // One line per event, in the order the reader sends them; the comparison of two readers is a
  // comparison of these strings.
  std::string text;
  std::string error;

  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return add("int " + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add("uint " + std::to_string(v)); }
  // Both the value and its spelling are logged, so a reader that gets the number right but hands
  // on another spelling than the text's "1E-2" still fails the comparison.
  bool number_float(number_float_t v, const string_t& s) override {
    return add("float " + Json(v).dump() + " " + s);
  }
  // The byte count in front keeps a string with a line break from passing for several events: "a",
  // a newline and "null" in one string log as "string 6:", not as a string followed by a null.
  bool string(string_t& v) override { return add("string " + std::to_string(v.size()) + ":" + v); }
  bool binary(binary_t&) override { return add("binary"); }
  bool key(string_t& v) override { return add("key " + std::to_string(v.size()) + ":" + v); }
  bool start_object(std::size_t) override { return add("{"); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // Returns true because a false from a handler would stop the reader at that event.
  bool add(const std::string& line) {
    text += line + "\n";
    return true;
  }
};

// What one reader made of a text. The events of a failed read are dropped, since two readers may
// get to different points before they notice the same error.
struct Outcome {
  bool ok;
  std::string events;  // only when ok
  std::string error;
};

Outcome library(const std::string& text) {
  Log log;
  bool ok = Json::sax_parse(text, &log);
  return {ok, ok ? log.text : "", log.error};
}

// The reader gives a verdict without a message, so error stays empty here and a mismatch is
// explained with the library's message.
Outcome ours(const std::string& text) {
  Log log;
  ViewBuf view(text);
  bool ok = jsonSaxRead(view, log);
  return {ok, ok ? log.text : "", ""};
}

// `text` with each maximal subpart of an ill-formed UTF-8 sequence replaced
// by U+FFFD, after the table of well-formed sequences of the Unicode
// standard (3.9, table 3-7): each row a first byte range, the range of the
// second byte, and the length; later bytes are 80..BF.
std::string mendUTF8(const std::string& text) {
  struct Row {
    unsigned char first, last, lo, hi;
    size_t len;
  };
  static constexpr Row kRows[] = {{0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
                                  {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3},
                                  {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
                                  {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (at(0) < 0x80) {
      out += text[i++];
      continue;
    }
    const Row* row = nullptr;
    for (const Row& r : kRows) {
      if (at(0) >= r.first && at(0) <= r.last) row = &r;
    }
    size_t good = 1;  // the bytes that can still begin a well-formed sequence
    while (row && good < row->len && i + good < text.size() && at(good) >= (good == 1 ? row->lo : 0x80) &&
           at(good) <= (good == 1 ? row->hi : 0xBF)) {
      ++good;
    }
    if (row && good == row->len) {
      out.append(text, i, good);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += good;
  }
  return out;
}

// The same as the library, except where the library refuses a value it
// cannot hold: text that is not UTF-8 reads as the library reads it
// mended, and numbers and surrogate escapes are the reader's own cases
// below.
void expectSame(const std::string& text, const std::string& what) {
  Outcome want = library(text);
  if (!want.ok && want.error.find("ill-formed UTF-8") != std::string::npos) want = library(mendUTF8(text));
  if (!want.ok && (want.error.find("overflow") != std::string::npos ||
                   want.error.find("surrogate") != std::string::npos)) {
    return;
  }
  Outcome got = ours(text);
  ASSERT_EQ(got.ok, want.ok) << what << ": " << text << "\n" << want.error;
  ASSERT_EQ(got.events, want.events) << what << ": " << text;
}

TEST(JsonSaxRead, SameAsTheLibraryOnTables) {
  const char* texts[] = {
      "{}",
      "[]",
      " \t\r\n{ \"a\" : [ 1 , -2 , 3.5 , -0 , 0 , 1e2 , 1E-2 , -1.5e+3 ] } \n",
      "\"x\"",
      "7",
      "-7",
      "true",
      "false",
      "null",
      "[true,false,null,{\"k\":{}}]",
      "{\"a\":1,\"a\":2}",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e-400",
      "0.000001",
      "123456789012345678901234567890",
      "\"esc \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u0041 \\u00e9 \\u20ac \\ud83d\\ude00 \\u0000\"",
      "\"日本 é 😀 \x7f\"",
      "\xEF\xBB\xBF{\"bom\": 1}",
      "\xEF\xBB{}",
      "\xEF{}",
      // Malformed.
      "",
      " ",
      "{",
      "[",
      "]",
      "}",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "[1,]",
      "[,1]",
      "{,}",
      "[1 2]",
      "{\"a\" 1}",
      "{1:2}",
      "{'a':1}",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "+1",
      "- 1",
      "0x10",
      "NaN",
      "Infinity",
      "tru",
      "nul",
      "nulll",
      "True",
      "\"open",
      "\"bad \\x\"",
      "\"bad \\u12\"",
      "\"bad \\uZZZZ\"",
      "\"raw \x01\"",
      "\"raw\ntab\"",
      "{} {}",
      "[] x",
      "1 2",
      "\"\xc3\"",
      "\"\xc0\x80\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\"",
      "\"\xff\"",
      "/* c */ 1",
      "[1]\x00",
  };
  for (const char* t : texts) expectSame(t, "table");
  for (const std::string& seq : utf8Cases()) expectSame("[\"" + seq + "\"]", "UTF-8");
  // The explicit length of 8 keeps the bytes after the NUL, which would be lost if the literal
  // were taken as a C string.
  expectSame(std::string("\"nul\0in\"", 8), "raw NUL");
  // Deep nesting, also in a value no field reads.
  std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The library accepts 100000 levels, so the reader must as well; one that used a call frame per
  // level could run out of stack here.
  expectSame(deep, "deep");
  // Without the last two characters the outermost array and the object stay open, so the error
  // shows only at the very end of the input.
  expectSame(deep.substr(0, deep.size() - 2), "deep, cut");
}

// Documents of random values (every escape and byte that matters to
// strings), written by the library, then damaged byte by byte.
TEST(JsonSaxRead, SameAsTheLibraryOnRandomAndDamagedText) {
  std::mt19937 rng(7);
  const char bytes[] = {'{', '}', '[', ']', ',', ':', '"',    '\\',   'u',    'e',    '-',
                        '.', '0', '9', ' ', 'n', 't', '\x01', '\x80', '\xc3', '\xed', '\xff'};
  // A std::function rather than auto, because the lambda has to call itself for nested values.
  std::function<Json(int)> value = [&](int depth) -> Json {
    // At depth 0 only the cases 0 to 5 can come up, none of which recurses; this is what ends the
    // nesting.
    switch (rng() % (depth > 0 ? 9 : 6)) {
      case 0:
        return nullptr;
      case 1:
        return rng() % 2 == 0;
      case 2:
        return static_cast<int64_t>(rng()) - (int64_t{1} << 31) * (rng() % 3);
      case 3:
        return (static_cast<uint64_t>(rng()) << 32) | rng();
      case 4:
        return std::vector<double>{0.5, -2.5e-8, 1e300, 3.25}[rng() % 4];
      case 5: {
        std::string s;
        for (uint32_t n = rng() % 10; n > 0; --n)
          s += static_cast<char>(rng() % 4 ? 'a' + rng() % 26 : rng() & 0x7f);
        if (rng() % 4 == 0) s += "é😀";
        return s;
      }
      case 6:
      case 7: {
        Json o = Json::object();
        for (uint32_t n = rng() % 4; n > 0; --n) o["k" + std::to_string(rng() % 100)] = value(depth - 1);
        return o;
      }
      default: {
        Json a = Json::array();
        for (uint32_t n = rng() % 4; n > 0; --n) a.push_back(value(depth - 1));
        return a;
      }
    }
  };
  for (int i = 0; i < 400; ++i) {
    Json v = value(4);
    // An indent of -1 writes everything on one line and 2 puts white space between the tokens, so
    // damage lands in both kinds of text.
    for (int indent : {-1, 2}) {
      std::string text = v.dump(indent);
      expectSame(text, "random");
      for (int k = 0; k < 20 && !text.empty(); ++k) {
        // Each round damages a fresh copy, so a bad text is one edit away from a well-formed one
        // and is often still valid.
        std::string bad = text;
        size_t at = rng() % bad.size();
        switch (rng() % 3) {
          case 0:
            bad[at] = bytes[rng() % sizeof bytes];
            break;
          case 1:
            bad.insert(at, 1, bytes[rng() % sizeof bytes]);
            break;
          default:
            // Cuts the text at a random place; position 0 leaves it empty.
            bad.resize(at);
            break;
        }
        expectSame(bad, "damaged");
      }
    }
  }
}

// What the library would refuse the file for is mended, wherever a buffer
// boundary of the reader cuts it: the events are the library's on the
// mended text.
TEST(JsonSaxRead, MendsWhatTheLibraryCannotHoldAcrossBufferBoundaries) {
  struct Case {
    std::string in, mended;
  } cases[] = {
      {"1e400", "null"},
      {"-1E+999", "null"},
      {"-1" + std::string(400, '0'), "null"},
      {"-12345678901234567890123", "-12345678901234567890123"},  // a double holds it
      {"\"a\\ud800b\"", "\"a\\ufffdb\""},
      {"\"\\udc00\"", "\"\\ufffd\""},
      {"\"\\ud800\"", "\"\\ufffd\""},
      {"\"\\ud800\\u0041\"", "\"\\ufffd\\u0041\""},
      {"\"\\ud800\\ud83d\\ude00\"", "\"\\ufffd\\ud83d\\ude00\""},
      {"\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},
      {"\"x\\\\\"", "\"x\\\\\""},
      // Not UTF-8: each maximal subpart one U+FFFD.
      {"\"a\xC3"
       "b\"",
       "\"a\\ufffdb\""},
      {"\"\xE2\x82\xE2\x82\xAC\"", "\"\\ufffd\xE2\x82\xAC\""},
      {"\"\xF0\x9F\x98\"", "\"\\ufffd\""},
      {"\"\xED\xA0\x80\"", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\"\xC0\xAF\xFF\xF4\x90\"", "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\"\xE2\x82\"", "\"\\ufffd\""},
      {"{\"k\xFF\": \"\x80v\"}", "{\"k\\ufffd\": \"\\ufffdv\"}"},
  };
  constexpr size_t kBuffer = 64 * 1024;  // the reader's
  for (const Case& c : cases) {
    for (size_t before = 0; before < 14; ++before) {
      std::string head = "[\"" + std::string(kBuffer - before - 3, 'p') + "\",";
      std::string tail = ", 7, \"" + std::string(kBuffer, 'q') + "\"]";
      Outcome want = library(head + c.mended + tail);
      Outcome got = ours(head + c.in + tail);
      ASSERT_TRUE(want.ok) << c.mended;
      EXPECT_TRUE(got.ok) << c.in << " cut " << before;
      EXPECT_EQ(got.events, want.events) << c.in << " cut " << before;
    }
  }
  // A refusing handler ends the reading.
  struct Refuse final : nlohmann::json_sax<Json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } refuse;
  ViewBuf view("[\"a\", 1]");
  EXPECT_FALSE(jsonSaxRead(view, refuse));
}

}  // namespace
}  // namespace tovrask
