#include <gtest/gtest.h>

#include "platform/text.h"
#include "sharelink/sharelink.h"

namespace tovrask {
namespace {

TEST(B64Decode, Accepted) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},
      {"aGVsbA==", "hell"},
      {"aGVsbA", "hell"},
      {"", ""},
      // ">>>?" encodes differently in the two alphabets.
      {"Pj4+Pw==", ">>>?"},
      {"Pj4+Pw", ">>>?"},
      {"Pj4-Pw==", ">>>?"},
      {"Pj4-Pw", ">>>?"},
      {"+/+/", "\xfb\xff\xbf"},
      {"-_-_", "\xfb\xff\xbf"},
      // Line breaks anywhere, padding included; white space around the text.
      {"aGVs\r\nbG8=", "hello"},
      {"aGVsbA=\n=", "hell"},
      {"\n aGVsbG8= \t\xe3\x80\x80", "hello"},
      // Non-zero leftover bits in the last character are tolerated.
      {"aGVsbG9=", "hello"},
      {"aGVsbB", "hell"},
  };
  for (const Case& c : cases) {
    auto got = b64decode(c.in);
    ASSERT_TRUE(got.has_value()) << quote(c.in);
    EXPECT_EQ(*got, c.want) << quote(c.in);
  }
}

TEST(B64Decode, Rejected) {
  const std::string cases[] = {
      "aGVsbG8*",   // outside both alphabets
      "Pj4+Pw_",    // alphabets mixed
      "aGVsb",      // a lone character in the last quantum
      "aGVsbA=",    // short padding
      "aGVsbA===",  // too much padding
      "aGVs=bG8",   // data after padding
      "aGVsbG8=QQ==", "=",
      "aGVs bG8=",  // white space inside
      "aGVs\tbG8=",
  };
  for (const std::string& c : cases) {
    EXPECT_EQ(b64decode(c), std::nullopt) << quote(c);
  }
}

}  // namespace
}  // namespace tovrask
