// The libcurl table: loaded when the first fetch starts, or linked.
#include <gtest/gtest.h>

#include "subscription/curl_lib.h"

namespace tovrask {
namespace {

TEST(CurlLib, LoadsOnceAndWorks) {
  ASSERT_TRUE(loadCurl().has_value());
  ASSERT_TRUE(loadCurl().has_value());
  CURL* h = curl().easyInit();
  ASSERT_NE(h, nullptr);
  curl().easyCleanup(h);
}

#ifdef TOVRASK_LAZY_CURL
TEST(CurlLib, LoadFailuresSayWhy) {
  EXPECT_TRUE(checkCurlLib("libcurl.so.4").has_value());
  auto none = checkCurlLib("libtovrask-absent.so.1");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message.rfind("load libtovrask-absent.so.1: ", 0), 0u) << none.error().message;
  // A library that is there but is not libcurl (libcurl itself needs it).
  auto other = checkCurlLib("libz.so.1");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message.rfind("load libz.so.1: no curl_global_init, curl_easy_init, ", 0), 0u)
      << other.error().message;
}
#endif

}  // namespace
}  // namespace tovrask
