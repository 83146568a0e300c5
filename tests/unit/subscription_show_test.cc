#include "subscription/show.h"

#include <gtest/gtest.h>

namespace tovrask {
namespace {

TEST(MaskSubURL, Cases) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://sub.example/api?token=abc&flag=1", "https://sub.example/api?token=xxxxx&flag=1"},
      {"https://u:p@ss@sub.example:8443/s?Key=1&sub=2&uuid=3&auth=4&password=5&x=6#f",
       "https://xxxxx@sub.example:8443/s?Key=xxxxx&sub=xxxxx&uuid=xxxxx&auth=xxxxx&password=xxxxx&x=6#f"},
      {"https://sub.example/s?%74oken=abc", "https://sub.example/s?%74oken=xxxxx"},
      {"https://sub.example/p#?token=abc", "https://sub.example/p#?token=abc"},
      {"https://sub.example?token", "https://sub.example?token"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskSubURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace tovrask
