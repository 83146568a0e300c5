/*
 * Checks how option strings become booleans, integers, target pairs and MAC matches, and which
 * values hold when nothing is set. Each parser runs over a table of inputs, and the quoted input
 * is printed on a mismatch. The two number parsers report bad input through the caller's default,
 * so the defaults passed here, 5 and 9, are values that no valid row yields: getting one back
 * means the text was refused.
 */
#include "model/values.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "model/model.h"
#include "platform/text.h"

namespace tovrask {
namespace {

// Letter case and surrounding white space do not matter, and that includes Unicode spaces such as
// the no-break and ideographic ones. A word outside the five true ones is false, so "y", "t" and
// "2" do not count as true.
TEST(ParseBool, TrueWords) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"1", true},           {"on", true},        {"yes", true},
      {"true", true},        {"enabled", true},   {"  Yes  ", true},
      {"ENABLED", true},     {"\tTrue\n", true},  {"\xc2\xa0on\xe3\x80\x80", true},
      {"0", false},          {"off", false},      {"no", false},
      {"false", false},      {"disabled", false}, {"y", false},
      {"2", false},          {"", false},         {"   ", false},
      {"yes please", false}, {"01", false},       {"t", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseBool(c.in), c.want) << "input " << quote(c.in);
  }
}

// A leading zero does not mean octal: "010" is 10. Leading zeros do not count towards overflow
// either, while 4294967296, one above the 32-bit maximum, gives the default. A sign is refused,
// also after 0x.
TEST(ParseUint32, DecimalAndHex) {
  struct Case {
    std::string in;
    uint32_t want;
  };
  const Case cases[] = {
      {"0x2000", 8192},
      {"8192", 8192},
      {"0XfF", 255},
      {"4294967295", 4294967295u},
      {"0xFFFFFFFF", 4294967295u},
      {" 0x10 ", 16},
      {"0", 0},
      {"0x0", 0},
      {"010", 10},
      {"0x00000100", 256},
      {"00000000004294967295", 4294967295u},
      // Everything else gives the default.
      {"0x", 5},
      {"-1", 5},
      {"+7", 5},
      {"1_000", 5},
      {"4294967296", 5},
      {"0x100000000", 5},
      {"12abc", 5},
      {"   ", 5},
      {"", 5},
      {"0x-1", 5},
      {"0x+1", 5},
      {"0b101", 5},
      {"0o17", 5},
      {"1 000", 5},
      {"0x 10", 5},
      {"x10", 5},
      {"99999999999999999999999", 5},
      {"0xg", 5},
      {"١٢", 5},
      {"1.0", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseUint32(c.in, 5), c.want) << "input " << quote(c.in);
  }
}

// One sign is allowed and hex is not, unlike in parseUint32. Both ends of the 64-bit range parse,
// and one step beyond either gives the default.
TEST(ParseInt, SignedDecimal) {
  struct Case {
    std::string in;
    int64_t want;
  };
  const Case cases[] = {
      {"  -3  ", -3},
      {"+4", 4},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"+9223372036854775807", INT64_MAX},
      {"9223372036854775808", 9},
      {"-9223372036854775809", 9},
      {"4.5", 9},
      {"0x10", 9},
      {"", 9},
      {"+", 9},
      {"-", 9},
      {"+-3", 9},
      {"-+3", 9},
      {"--3", 9},
      {"- 3", 9},
      {"3 4", 9},
      {"1e3", 9},
      {"12345abc", 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseInt(c.in, 9), c.want) << "input " << quote(c.in);
  }
}

// The text is trimmed first and then cut at the first colon, so "node:a:b" keeps "a:b" as its
// name. Letter case is kept.
TEST(SplitTarget, KindAndName) {
  struct Case {
    std::string in;
    std::string kind;
    std::string name;
  };
  const Case cases[] = {
      {"group:main", "group", "main"},
      {"  direct  ", "direct", ""},
      {"node:a:b", "node", "a:b"},
      {":x", "", "x"},
      {"node:", "node", ""},
      {" chain: c ", "chain", " c"},  // the name is not trimmed again
      {"", "", ""},
      {"Node:X", "Node", "X"},
  };
  for (const Case& c : cases) {
    auto [kind, name] = splitTarget(c.in);
    EXPECT_EQ(kind, c.kind) << "input " << quote(c.in);
    EXPECT_EQ(name, c.name) << "input " << quote(c.in);
  }
}

TEST(MACPattern, WholeStringOfSixPairs) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"aa:BB:cc:dd:ee:ff", true},
      {"0a:1B:2c:3D:4e:5F", true},
      {"00:00:00:00:00:00", true},
      {"aa-bb-cc-dd-ee-ff", false},
      {"aa:bb:cc:dd:ee", false},
      {"aa:bb:cc:dd:ee:ff:00", false},
      {"a:bb:cc:dd:ee:ff", false},
      {"aa:bb:cc:dd:ee:fg", false},
      {" aa:bb:cc:dd:ee:ff", false},
      {"aa:bb:cc:dd:ee:ff\n", false},
      {"aa::bb:cc:dd:ee:ff", false},
      {"aabbccddeeff", false},
      {"", false},
      {"192.168.1.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isMAC(c.in), c.want) << "input " << quote(c.in);
    // The helper and the bare pattern must agree on every row, so callers may use either.
    EXPECT_EQ(RE2::FullMatch(c.in, macPattern()), c.want) << "input " << quote(c.in);
  }
  EXPECT_TRUE(macPattern().ok());
  EXPECT_EQ(&macPattern(), &macPattern()) << "compiled once";
}

TEST(Defaults, GlobalsAndRecords) {
  Globals g = defaultGlobals();
  EXPECT_TRUE(g.Enabled);
  EXPECT_EQ(g.LogLevel, "warning");
  EXPECT_EQ(g.KillSwitch, "closed");
  EXPECT_EQ(g.DNSMode, "nftset");
  EXPECT_TRUE(g.IPv6);
  EXPECT_EQ(g.FwmarkBase, 0x2000u);
  EXPECT_EQ(g.TableBase, 8192u);
  EXPECT_EQ(g.ConfirmTimeout, 0);
  EXPECT_EQ(g.ResolverFallback, "");

  // The default probe URL: plain HTTP, path /generate_204.
  std::string probe = kDefaultProbeURL;
  EXPECT_TRUE(probe.starts_with("http://")) << probe;
  EXPECT_TRUE(probe.ends_with("/generate_204")) << probe;
  EXPECT_EQ(probe.find('/', 7), probe.size() - std::string("/generate_204").size()) << probe;
}

}  // namespace
}  // namespace tovrask
