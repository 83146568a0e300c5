/*
 * Checks how a program's result becomes an error text, and the layers through which programs are
 * run and directories read. RecordingSystem answers from prepared results, files and links and
 * notes the commands and time limits it is given, so the tests run no real program. RealSystem is
 * held against a temporary directory. BudgetedSystem wraps a recording one whose clock the test
 * sets by hand, so the shrinking limits are checked without waiting.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/system_recording.h"
#include "support/temp_dir.h"

namespace tovrask {
namespace {

TEST(RunResult, ErrorText) {
  // The failure comes first, on the line of the caller's text, and the program's output follows
  // below it.
  EXPECT_EQ(RunResult({"Error: no such table\n", "exit status 1"}).error("nft -f failed").message,
            "nft -f failed: exit status 1\nError: no such table\n");
  EXPECT_EQ(RunResult({"", "timed out after 30 s (killed)"}).error("ip -6 route add").message,
            "ip -6 route add: timed out after 30 s (killed)\n");
}

TEST(RecordingSystem, LongestPrefixAnswers) {
  RecordingSystem sys;
  // For "nft -c -f x" only this shorter prefix fits, since the second word differs from "-f"; a
  // command with no answer, such as "ip rule", succeeds.
  sys.answer({"nft"}, failedRun(1, "any nft"));
  sys.answer({"nft", "-f"}, {"loaded", ""});
  EXPECT_EQ(sys.runCombined({"nft", "-f", "x"}).output, "loaded");
  EXPECT_EQ(sys.runCombined({"nft", "-c", "-f", "x"}).failure, "exit status 1");
  EXPECT_TRUE(sys.runWait({"ip", "rule"}).ok());
  EXPECT_EQ(sys.runWait({"nft", "-f", "x"}).output, "") << "output not captured";
  EXPECT_EQ(sys.ran, (std::vector<std::string>{"nft -f x", "nft -c -f x", "ip rule", "nft -f x"}));
}

// The real directory listing and link reading, and the recording system's
// stand-ins for them (a directory is what files and links lie below).
TEST(Directories, ListingAndLinks) {
  TempDir tmp;
  std::ofstream(tmp.path() + "/a") << "x";
  // The link's target does not exist: readLink must return the stored text without following it.
  ASSERT_EQ(::symlink("socket:[42]", (tmp.path() + "/3").c_str()), 0);
  RealSystem real;
  auto names = real.listDir(tmp.path());
  ASSERT_TRUE(names.has_value());
  // A directory is read in no particular order.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"3", "a"}));
  EXPECT_EQ(real.readLink(tmp.path() + "/3").value_or("?"), "socket:[42]");
  EXPECT_EQ(real.readLink(tmp.path() + "/a").error().message,
            "readlink " + tmp.path() + "/a: invalid argument");
  EXPECT_EQ(real.listDir(tmp.path() + "/none").error().message,
            "open " + tmp.path() + "/none: no such file or directory");

  RecordingSystem rec;
  rec.files["/proc/12/comm"] = "dnsmasq\n";
  rec.links["/proc/12/fd/4"] = "socket:[42]";
  rec.links["/proc/7/fd/0"] = "/dev/null";
  // Two paths lie below 12, yet it is listed once; names sort as text, so "12" precedes "7".
  EXPECT_EQ(rec.listDir("/proc").value(), (std::vector<std::string>{"12", "7"}));
  EXPECT_EQ(rec.listDir("/proc/12/").value(), (std::vector<std::string>{"comm", "fd"}));
  EXPECT_EQ(rec.readLink("/proc/12/fd/4").value(), "socket:[42]");
  // "/pro" begins the stored paths as text but is no directory on them.
  EXPECT_FALSE(rec.listDir("/pro").has_value());
  EXPECT_FALSE(rec.readLink("/proc/12/comm").has_value());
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
  // Of 8000 ms, 1500 are left at 6500, which rounds down to 1 s; at 7001 the 999 left give 0.
  const Step steps[] = {{0, 2}, {5000, 2}, {6000, 2}, {6500, 1}, {7001, 0}, {9000, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.atMs);
    inner.monotonic = s.atMs;
    size_t before = inner.ran.size();
    RunResult r = sys.runOutput({"nft", "list", "tables"});
    EXPECT_EQ(sys.timeLimit(kProgramTimeout), s.limit);
    if (s.limit == 0) {
      EXPECT_EQ(r.failure, "skipped: report time limit reached");
      // A skipped call must not reach the inner system, so its list of commands stays as long as
      // before.
      EXPECT_EQ(inner.ran.size(), before);
    } else {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(inner.limits.back(), s.limit);
    }
  }
  // A shorter limit of the caller's own stands.
  inner.monotonic = 0;
  // The first budget was used up above; this one starts with the clock back at 0.
  BudgetedSystem fresh(inner, 8, 2);
  (void)fresh.runWait({"true"}, 1);
  EXPECT_EQ(inner.limits.back(), 1);
}

}  // namespace
}  // namespace tovrask
