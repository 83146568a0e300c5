#include "platform/system.h"

#include <gtest/gtest.h>

#include "platform/system_recording.h"

namespace tovrask {
namespace {

TEST(RunResult, ErrorText) {
  EXPECT_EQ(RunResult({"Error: no such table\n", "exit status 1"}).error("nft -f failed").message,
            "nft -f failed: exit status 1\nError: no such table\n");
  EXPECT_EQ(RunResult({"", "timed out after 30 s (killed)"}).error("ip -6 route add").message,
            "ip -6 route add: timed out after 30 s (killed)\n");
}

TEST(RecordingSystem, LongestPrefixAnswers) {
  RecordingSystem sys;
  sys.answer({"nft"}, failedRun(1, "any nft"));
  sys.answer({"nft", "-f"}, {"loaded", ""});
  EXPECT_EQ(sys.runCombined({"nft", "-f", "x"}).output, "loaded");
  EXPECT_EQ(sys.runCombined({"nft", "-c", "-f", "x"}).failure, "exit status 1");
  EXPECT_TRUE(sys.runWait({"ip", "rule"}).ok());
  EXPECT_EQ(sys.runWait({"nft", "-f", "x"}).output, "") << "output not captured";
  EXPECT_EQ(sys.ran, (std::vector<std::string>{"nft -f x", "nft -c -f x", "ip rule", "nft -f x"}));
}

// Each program of a report gets 2 s or what is left of the budget, in whole
// seconds; under a second left, it does not run at all.
TEST(BudgetedSystem, PerCallLimitThenWhatIsLeftThenNothing) {
  RecordingSystem inner;
  inner.answer({"uci"}, {"package xray\n", ""});
  BudgetedSystem sys(inner, 8, 2);
  struct Step {
    int64_t atMs;
    int limit;  // 0: skipped
  };
  const Step steps[] = {{0, 2}, {5000, 2}, {6000, 2}, {6500, 1}, {7001, 0}, {9000, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.atMs);
    inner.monotonic = s.atMs;
    size_t before = inner.ran.size();
    RunResult r = sys.runOutput({"nft", "list", "tables"});
    EXPECT_EQ(sys.timeLimit(kProgramTimeout), s.limit);
    if (s.limit == 0) {
      EXPECT_EQ(r.failure, "skipped: report time limit reached");
      EXPECT_EQ(inner.ran.size(), before);
    } else {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(inner.limits.back(), s.limit);
    }
  }
  // A shorter limit of the caller's own stands.
  inner.monotonic = 0;
  BudgetedSystem fresh(inner, 8, 2);
  (void)fresh.runWait({"true"}, 1);
  EXPECT_EQ(inner.limits.back(), 1);
}

}  // namespace
}  // namespace tovrask
