// The repair filter over text larger than its buffer: every token it mends
// or keeps, wherever a buffer boundary cuts it.
#include "platform/json_repair.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace tovrask {
namespace {

std::string repaired(const std::string& text) {
  ViewBuf view(text);
  JsonRepairBuf repair(view);
  return std::string(std::istreambuf_iterator<char>(&repair), std::istreambuf_iterator<char>());
}

TEST(JsonRepairBuf, TokensAcrossBufferBoundaries) {
  struct Case {
    std::string in, want;
  } tokens[] = {
      {"1e400", "null"},
      {"-12345678901234567890123", "-12345678901234567890123"},  // a double holds it
      {"-1" + std::string(400, '0'), "null"},
      {"\"a\\ud800b\"", "\"a\\ufffdb\""},
      {"\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},
      {"\"\\ud800\\u0041\"", "\"\\ufffd\\u0041\""},
      {"\"\\udc00\\\"1e400\"", "\"\\ufffd\\\"1e400\""},
      {"\"x\\\\\"", "\"x\\\\\""},
  };
  constexpr size_t kBuffer = 64 * 1024;  // the filter's
  for (const Case& t : tokens) {
    // The token begins a little before, at and after the boundary, and
    // everything around it passes unchanged.
    for (size_t before = 0; before < 16; ++before) {
      std::string pad(kBuffer - before - 3, 'p');
      std::string head = "[\"" + pad + "\",";
      std::string tail = ", 7, \"" + std::string(kBuffer, 'q') + "\", 1e999]";
      EXPECT_EQ(repaired(head + t.in + tail), head + t.want + ", 7, \"" + std::string(kBuffer, 'q') + "\", null]")
          << t.in << " cut " << before << " characters after its start";
    }
  }
}

}  // namespace
}  // namespace tovrask
