/*
 * Checks how the text of a UCI export is taken apart, first by word and by line, then as whole
 * texts. parseSections returns an error string next to the sections read, and the two kinds of
 * failure differ: an option or list before any config line leaves no sections, while an overlong
 * line keeps the sections closed before it. The last test fills a uciSection by hand and reads it
 * through its accessors, with no parsing involved.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/uci.h"
#include "platform/text.h"

namespace tovrask {
namespace {

using Strings = std::vector<std::string>;
using Pair = std::pair<std::string, std::string>;

// Blanks before the word are skipped and the rest is trimmed at both ends, but blanks inside the
// rest stay: "a\tb  c " gives "a" and "b  c".
TEST(CutWord, SplitsAtFirstSpaceOrTab) {
  struct Case {
    std::string in;
    Pair want;
  };
  // The no-break space literals are cut in two because a hex escape takes in every hex digit after
  // it, and the letter b is one.
  const Case cases[] = {
      {"option name 'v'", {"option", "name 'v'"}},
      {"  word  ", {"word", ""}},
      {"a\tb  c ", {"a", "b  c"}},
      {"a \t b", {"a", "b"}},
      {"", {"", ""}},
      {"a\xc2\xa0"
       "b",
       {"a\xc2\xa0"
        "b",
        ""}},  // only space and tab separate
      {"a\vb", {"a\vb", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutWord(c.in), c.want) << "input " << quote(c.in);
  }
}

// Inside a single-quoted value each '\'' stands for one quote, so 'it'\''s' loses its outer pair
// and reads it's. A lone quote, a mixed pair or text after the closing quote leaves the value as
// written, and '\n' stays a backslash and an n.
TEST(Unquote, StripsOneMatchingPair) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"'a b'", "a b"},
      {"\"a b\"", "a b"},
      {"  'x'  ", "x"},
      {"''", ""},
      {"\"\"", ""},
      {"'", "'"},
      {"\"", "\""},
      {"'a\"", "'a\""},
      {"\"a'", "\"a'"},
      {"plain text", "plain text"},
      {"'it'\\''s'", "it's"},  // the export's way of writing a quote inside a value
      {"''\\'''", "'"},
      {"'a'\\''b'\\''c'", "a'b'c"},
      {"\"it'\\''s\"", "it'\\''s"},  // only a single-quoted value holds the escape
      {"'a' # note", "'a' # note"},
      {"''x''", "'x'"},
      {"'\\n'", "\\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unquote(c.in), c.want) << "input " << quote(c.in);
  }
}

// Everything after the first word is one name, blanks included, so an unquoted "bare name" needs
// no quotes to stay whole. A missing name gives an empty string.
TEST(ParseConfigLine, TypeAsWrittenNameUnquoted) {
  struct Case {
    std::string in;
    Pair want;
  };
  const Case cases[] = {
      {"globals 'main'", {"globals", "main"}},
      {"rule", {"rule", ""}},
      {"'rule' 'x'", {"'rule'", "x"}},
      {"node \"n 1\"", {"node", "n 1"}},
      {"node\tbare name ", {"node", "bare name"}},
      {"", {"", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseConfigLine(c.in), c.want) << "input " << quote(c.in);
  }
}

TEST(ParseSections, ExportText) {
  auto r = parseSections(
      "package xray\n"
      "\n"
      "config globals 'main'\n"
      "\toption enabled '1'\n"
      "\toption kill_switch 'closed'\n"
      "\n"
      "config rule\n"
      "\toption name 'kids'\n"
      "\tlist src '192.168.1.50'\n"
      "\tlist src 'aa:bb:cc:dd:ee:ff'\n");
  ASSERT_EQ(r.error, "");
  // Fatal on purpose: the lines below index into the vector and would read past its end if a
  // section were missing.
  ASSERT_EQ(r.sections.size(), 2u);
  const uciSection& g = r.sections[0];
  EXPECT_EQ(g.Type, "globals");
  EXPECT_EQ(g.Name, "main");
  EXPECT_EQ(g.Options, (std::map<std::string, std::string>{{"enabled", "1"}, {"kill_switch", "closed"}}));
  EXPECT_TRUE(g.Lists.empty());
  const uciSection& rule = r.sections[1];
  EXPECT_EQ(rule.Type, "rule");
  EXPECT_EQ(rule.Name, "");
  EXPECT_EQ(rule.Options, (std::map<std::string, std::string>{{"name", "kids"}}));
  EXPECT_EQ(rule.Lists, (std::map<std::string, Strings>{{"src", {"192.168.1.50", "aa:bb:cc:dd:ee:ff"}}}));
}

// One text mixes accepted and ignored forms. Keywords match as whole lower-case words, so Option,
// LIST, flag and packagex are skipped without an error. An option line needs no indentation to
// belong to the open section.
TEST(ParseSections, ValuesAndLines) {
  auto r = parseSections(
      "config t 'n'\r\n"
      "\toption spaced 'a b'\r\n"
      "  option bare  some text here  \r\n"
      "option\ttabbed\t'v'\n"
      "\toption empty\n"
      "\toption rep 'first'\n"
      "\toption rep 'last'\n"
      "\tlist l 'one'\n"
      "\tlist l ''\n"
      "\tlist l\n"
      "\tlist l 'two'\n"
      "\tlist onlyempty ''\n"
      "\tlist onlyempty\n"
      "\toption commented 'v' # note\n"
      "\toption hashval '#x'\n"
      "Option ignored 'x'\n"
      "\tLIST ignored 'x'\n"
      "\tflag unknown keyword\n"
      "# config fake\n"
      "  # option fake 'x'\n"
      "packagex y\n"
      "config 'quoted' \"name\"\n"
      "config\n"
      "config dup 'n'\n"
      "config dup 'n'\n"
      "\toption last 'no final line feed'\n"
      // A quote that no later line closes reads as before.
      "\toption single '");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.sections.size(), 5u);
  const uciSection& s = r.sections[0];
  EXPECT_EQ(s.Type, "t");
  EXPECT_EQ(s.Name, "n");
  // The last rep line wins. The value 'v' # note keeps its quotes because it does not end with
  // one, and its # starts no comment. Comparing the whole map also shows that ignored lines added
  // no key.
  std::map<std::string, std::string> wantOpts = {
      {"spaced", "a b"}, {"bare", "some text here"},  {"tabbed", "v"},   {"empty", ""},
      {"rep", "last"},   {"commented", "'v' # note"}, {"hashval", "#x"},
  };
  EXPECT_EQ(s.Options, wantOpts);
  // Empty items are dropped: four l lines leave two items, and a list with nothing but empty items
  // gets no key.
  EXPECT_EQ(s.Lists, (std::map<std::string, Strings>{{"l", {"one", "two"}}}));

  EXPECT_EQ(r.sections[1].Type, "'quoted'");
  EXPECT_EQ(r.sections[1].Name, "name");
  EXPECT_EQ(r.sections[2].Type, "");
  EXPECT_EQ(r.sections[2].Name, "");
  EXPECT_EQ(r.sections[3].Type, "dup");
  EXPECT_EQ(r.sections[4].Type, "dup");
  EXPECT_EQ(r.sections[4].Name, "n");
  EXPECT_EQ(r.sections[4].Options.at("last"), "no final line feed");
  EXPECT_EQ(r.sections[4].Options.at("single"), "'");
  // A double quote does not close a single one, so the value is kept with both.
  EXPECT_EQ(parseSections("config t\n\toption mixed 'x\"").sections.at(0).Options.at("mixed"), "'x\"");
}

// A value holding line feeds is exported raw across lines: what looks like a
// section or an option inside it belongs to the value.
TEST(ParseSections, ValueAcrossLines) {
  // The dst_domain quote stays open for three more lines and closes at #', so the inner "config
  // rule" opens no section. In name, '\'' does not end the value; the blanks and \r before the
  // inner line feed belong to it, while the \r after the last quote is dropped.
  auto r = parseSections(
      "config rule 'r'\n"
      "\tlist dst_domain 'a.test\n"
      "config rule\n"
      "\toption target block\n"
      "#'\n"
      "\toption name 'Bob'\\''s  \r\n"
      "second'\\'' line'\r\n"
      "\tlist dst_domain 'b.test'\n"
      "config other\n"
      "\toption last 'x\n"
      "y'");
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.sections.size(), 2u);
  EXPECT_EQ(r.sections[0].Lists.at("dst_domain"),
            (Strings{"a.test\nconfig rule\n\toption target block\n#", "b.test"}));
  EXPECT_EQ(r.sections[0].Options, (std::map<std::string, std::string>{{"name", "Bob's  \r\nsecond' line"}}));
  EXPECT_EQ(r.sections[1].Options.at("last"), "x\ny");
  // Every line of the value is held to the line bound.
  auto longer = parseSections("config a\noption v 'x\n" + std::string(kMaxUCILine, 'y') + "'\n");
  EXPECT_EQ(longer.error, "token too long");
}

TEST(ParseSections, StructuralErrorsCountEveryLine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"package xray\n\n# one\n# two\n\toption x 'y'\nconfig a\n", "line 5: option outside config"},
      {"list x 'y'\n", "line 1: list outside config"},
      {"\r\n\r\nlist x\r\n", "line 3: list outside config"},
      {"Config a\noption x 'y'\n", "line 2: option outside config"},
      {"unknown a\n   \n\tlist x ''\nconfig a\n", "line 3: list outside config"},
      // The structural error on an earlier line wins over a later long line.
      {"option a\n" + std::string(kMaxUCILine, 'x'), "line 1: option outside config"},
  };
  for (const Case& c : cases) {
    auto r = parseSections(c.in);
    EXPECT_EQ(r.error, c.want) << "input " << quote(c.in.substr(0, 64));
    EXPECT_TRUE(r.sections.empty()) << "input " << quote(c.in.substr(0, 64));
  }
}

TEST(ParseSections, LineLengthLimit) {
  // A line of kMaxUCILine - 1 bytes and its line feed fill the buffer exactly.
  auto fitting = [&](size_t lineLen, const std::string& end) {
    // Twelve bytes surround the value, eleven up to the opening quote and one for the closing
    // quote, so a line of kMaxUCILine - 1 bytes holds kMaxUCILine - 13.
    std::string line = "\toption v '" + std::string(lineLen - 12, 'x') + "'";
    EXPECT_EQ(line.size(), lineLen);
    return "config a\nconfig b\n" + line + end;
  };
  {
    auto r = parseSections(fitting(kMaxUCILine - 1, "\nconfig c\n"));
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.sections.size(), 3u);
    EXPECT_EQ(r.sections[1].Options.at("v").size(), kMaxUCILine - 13);
  }
  {
    auto r = parseSections(fitting(kMaxUCILine - 1, ""));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.sections.size(), 2u);
  }
  struct Case {
    std::string name;
    std::string in;
  };
  // One byte more than the fitting line fails, with or without a line feed. In the third text that
  // byte is the \r, which counts towards the length.
  const Case failing[] = {
      {"4 MiB line with line feed", fitting(kMaxUCILine, "\nconfig c\n")},
      {"4 MiB last line", fitting(kMaxUCILine, "")},
      {"carriage return counts", fitting(kMaxUCILine - 1, "\r\nconfig c\n")},
      {"8 MiB line", fitting(2 * kMaxUCILine, "\n")},
  };
  for (const Case& c : failing) {
    auto r = parseSections(c.in);
    EXPECT_EQ(r.error, "token too long") << c.name;
    // The sections read so far: "a" was closed by "config b"; "b" was still open.
    ASSERT_EQ(r.sections.size(), 1u) << c.name;
    EXPECT_EQ(r.sections[0].Type, "a") << c.name;
  }
}

TEST(ParseSections, EmptyAndBinaryInput) {
  for (std::string in : {std::string(), std::string("\n\n\n"), std::string("package xray"),
                         std::string("\xef\xbb\xbf"), std::string(3, '\0')}) {
    auto r = parseSections(in);
    EXPECT_EQ(r.error, "") << quote(in);
    EXPECT_TRUE(r.sections.empty()) << quote(in);
  }
  // Bytes are kept as they are, NUL and invalid UTF-8 included.
  std::string bin("config \xff\x00 '\x01\x80'\n\toption \xfe v\x00w\n", 29);
  // The explicit length of 29 carries the text past its NUL bytes; without it the string would end
  // right after \xff.
  auto r = parseSections(bin);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.sections.size(), 1u);
  EXPECT_EQ(r.sections[0].Type, std::string("\xff\x00", 2));
  EXPECT_EQ(r.sections[0].Name, "\x01\x80");
  EXPECT_EQ(r.sections[0].Options.at("\xfe"), std::string("v\x00w", 3));
}

// Random texts over the grammar's own bytes, checked against a simple view:
// an error is a structural one before any "config" line, or the text parses
// into at most as many sections as it has "config" words.
TEST(ParseSections, RandomTextNeverCrashes) {
  const std::string pieces[] = {"config",  "option", "list", " ",        "\t", "\n",   "\r",
                                "'",       "\"",     "#",    "package ", "x",  "\xff", std::string(1, '\0'),
                                "\xc2\xa0"};
  std::mt19937 rng(11);
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    // At most 39 pieces of up to 8 bytes make 312 bytes, far below kMaxUCILine, so the overlong
    // line error cannot come up and a structural one is the only kind to expect.
    for (int n = rng() % 40; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    auto r = parseSections(s);
    size_t configs = 0;
    // Counts the word wherever it stands, also in mid-line or inside a value, which makes it an
    // upper bound and not the exact number of sections.
    for (size_t p = s.find("config"); p != std::string::npos; p = s.find("config", p + 1)) ++configs;
    ASSERT_LE(r.sections.size(), configs) << quote(s);
    if (!r.error.empty()) {
      ASSERT_TRUE(r.error.ends_with(" outside config")) << quote(s) << " " << r.error;
      ASSERT_TRUE(r.sections.empty()) << quote(s);
    }
  }
}

// optOr and optBool give the default for an empty value as for a missing one, but optBool reads
// the unknown word "v" as false even when the default is true. Options and Lists are separate, so
// one key can be in both.
TEST(UciSection, Accessors) {
  uciSection s;
  s.Options = {{"set", "v"}, {"empty", ""}, {"yes", " Yes "}, {"no", "off"}, {"both", "o"}};
  s.Lists = {{"l", {"a", "b"}}, {"both", {"x"}}};

  EXPECT_EQ(s.opt("set"), "v");
  EXPECT_EQ(s.opt("empty"), "");
  EXPECT_EQ(s.opt("missing"), "");
  EXPECT_EQ(s.opt("l"), "") << "a list is not an option";

  EXPECT_EQ(s.optOr("set", "d"), "v");
  EXPECT_EQ(s.optOr("empty", "d"), "d");
  EXPECT_EQ(s.optOr("missing", "d"), "d");

  EXPECT_TRUE(s.optBool("yes", false));
  EXPECT_FALSE(s.optBool("no", true));
  EXPECT_FALSE(s.optBool("set", true));
  EXPECT_TRUE(s.optBool("empty", true));
  EXPECT_FALSE(s.optBool("empty", false));
  EXPECT_TRUE(s.optBool("missing", true));

  EXPECT_EQ(s.list("l"), (Strings{"a", "b"}));
  EXPECT_EQ(s.list("set"), Strings{}) << "an option is not a list";
  EXPECT_EQ(s.list("missing"), Strings{});
  EXPECT_EQ(s.opt("both"), "o");
  EXPECT_EQ(s.list("both"), Strings{"x"});
}

}  // namespace
}  // namespace tovrask
