#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tovrask {
namespace {

TEST(Process, CapturesOutputAndStatus) {
  auto r = runCombined({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.failure, "exit status 3");
  EXPECT_TRUE(runWait({"true"}).ok());
  EXPECT_EQ(runOutput({"sh", "-c", "printf abc"}).output, "abc");
}

// A program that outlives its limit is killed with everything it started,
// whether it holds our pipe open or not.
TEST(Process, HungProgramIsKilledWithItsChildren) {
  TempDir tmp;
  std::string pidFile = tmp.path() + "/child.pid";
  struct Case {
    const char* name;
    RunResult (*runner)(const Argv&, int);
  } cases[] = {{"wait", runWait}, {"output", runOutput}, {"combined", runCombined}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = c.runner({"sh", "-c", "sleep 60 & echo $! > " + pidFile + "; wait"}, 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.failure, "timed out after 1 s (killed)");
    EXPECT_LT(took, std::chrono::seconds(20));
    auto pid = readFile(pidFile);
    ASSERT_TRUE(pid.has_value());
    // The grandchild is gone (or a zombie about to be reaped by init). On a
    // busy machine a killed process may still wait for a CPU to die on, so
    // it gets a few seconds; one that was not killed sleeps on for 60.
    std::string statPath = "/proc/" + std::string(pid->substr(0, pid->size() - 1)) + "/stat";
    std::string stat;
    for (int i = 0; i < 100; ++i) {
      stat = readFile(statPath).value_or(") Z");
      if (stat.find(") Z") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(stat.find(") Z"), std::string::npos) << stat;
  }
}

TEST(Process, TestLimitOnlyShortens) {
  ::setenv("TOVRASK_TEST_TIMEOUT", "2", 1);
  EXPECT_EQ(effectiveTimeout(30), 2);
  EXPECT_EQ(effectiveTimeout(1), 1);
  ::setenv("TOVRASK_TEST_TIMEOUT", "x", 1);
  EXPECT_EQ(effectiveTimeout(30), 30);
  ::unsetenv("TOVRASK_TEST_TIMEOUT");
  EXPECT_EQ(effectiveTimeout(120), 120);
}

}  // namespace
}  // namespace tovrask
