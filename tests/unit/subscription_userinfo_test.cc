/*
 * Checks the parsing of the traffic quota header and the rule for names of subscriptions.
 * subParseUserinfo reads "key=value" pairs into a SubUserinfo with the remaining volume, which
 * subRemaining also computes on its own here. checkSubName decides whether a name can serve as a
 * file name.
 */
#include "subscription/userinfo.h"

#include <gtest/gtest.h>

#include <limits>

#include "subscription/names.h"

namespace tovrask {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(SubParseUserinfo, Cases) {
  // The wanted values are upload, download, total, expiry, remaining, the trimmed header and the
  // fetch time. In the first case remaining is 10 - 1 - 2 = 7. Keys ignore case and a repeated key
  // takes its last value. A number that does not parse leaves its field at 0, and a header without
  // a single usable field gives nullopt.
  struct Case {
    const char* header;
    std::optional<SubUserinfo> want;  // FetchedAt is 77 throughout
  } cases[] = {
      {"upload=1; download=2; total=10; expire=99",
       SubUserinfo{1, 2, 10, 99, 7, "upload=1; download=2; total=10; expire=99", 77}},
      {"  upload=1;download=2;total=0  ", SubUserinfo{1, 2, 0, 0, 0, "upload=1;download=2;total=0", 77}},
      {"upload=6; download=4; total=10", SubUserinfo{6, 4, 10, 0, 0, "upload=6; download=4; total=10", 77}},
      {"upload=60; download=4; total=10",
       SubUserinfo{60, 4, 10, 0, 0, "upload=60; download=4; total=10", 77}},
      {" Upload = 5 ", SubUserinfo{5, 0, 0, 0, 0, "Upload = 5", 77}},
      {"total=abc; upload=+3", SubUserinfo{3, 0, 0, 0, 0, "total=abc; upload=+3", 77}},
      {"total=10; total=20; junk; =4; x=y",
       SubUserinfo{0, 0, 20, 0, 20, "total=10; total=20; junk; =4; x=y", 77}},
      {"expire=-1", SubUserinfo{0, 0, 0, -1, 0, "expire=-1", 77}},
      {"foo=1", std::nullopt},
      {"total=1.5; upload=", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      // Usage beyond the 64-bit range is past any total.
      {"upload=9223372036854775807; download=1; total=10",
       SubUserinfo{kMax, 1, 10, 0, 0, "upload=9223372036854775807; download=1; total=10", 77}},
      {"upload=-9223372036854775808; download=-1; total=10",
       SubUserinfo{INT64_MIN, -1, 10, 0, 0, "upload=-9223372036854775808; download=-1; total=10", 77}},
      {"upload=99999999999999999999; total=10",
       SubUserinfo{0, 0, 10, 0, 10, "upload=99999999999999999999; total=10", 77}},
  };
  for (const auto& c : cases) EXPECT_EQ(subParseUserinfo(c.header, 77), c.want) << c.header;
}

TEST(SubRemaining, NeverOverflows) {
  // The sum of usage would overflow here, so it must be caught before subtracting.
  EXPECT_EQ(subRemaining(kMax, kMax, kMax), 0);
  EXPECT_EQ(subRemaining(0, 0, kMax), kMax);
  EXPECT_EQ(subRemaining(-kMax, 0, kMax), 0);  // difference beyond the range
  // Negative usage adds to the rest: 10 - (-5) = 15.
  EXPECT_EQ(subRemaining(-5, 0, 10), 15);
}

TEST(CheckSubName, RefusesNamesThatAreNoFileName) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"../x", false},
      {std::string("a\0b", 3), false},
      {"main", true},
      {"...", true},
      {".hidden", true},
      {"my sub", true},
      {"пров", true},
  };
  // A slash would lead into another directory and a NUL would cut the path short in system calls.
  // "..." is allowed because only "." and ".." are special to the file system.
  for (const auto& c : cases) {
    auto st = checkSubName(c.name);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message, "the name cannot be used as a file name");
    }
  }
}

}  // namespace
}  // namespace tovrask
