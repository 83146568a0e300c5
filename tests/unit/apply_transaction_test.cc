#include "apply/transaction.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tovrask {
namespace {

TEST(RouteSnapshot, CompactJSONInFieldOrder) {
  EXPECT_EQ(apRouteSnapJSON({8192, 8192, false, false}),
            R"({"mark":8192,"table":8192,"nft_present":false,"route_present":false})");
  EXPECT_EQ(apRouteSnapJSON({4294967295u, 1, true, true}),
            R"({"mark":4294967295,"table":1,"nft_present":true,"route_present":true})");
}

TEST(RouteSnapshot, Parse) {
  struct Case {
    const char* text;
    apRouteSnapshot want;
  };
  const Case cases[] = {
      {R"({"mark":8192,"table":100,"nft_present":true,"route_present":true})", {8192, 100, true, true}},
      {R"({"route_present":true,"table":7})", {0, 7, false, true}},
      {"", {}},
      {"not json", {}},
      {"[1,2]", {}},
      // Values of the wrong kind or out of range leave their field zero.
      {R"({"mark":-1,"table":4294967296,"nft_present":"yes","route_present":1})", {}},
      {R"({"mark":"8192","table":8192.5,"nft_present":true})", {0, 0, true, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apParseRouteSnap(c.text), c.want) << "input: " << c.text;
  }
  apRouteSnapshot s{8192, 8192, true, false};
  EXPECT_EQ(apParseRouteSnap(apRouteSnapJSON(s)), s);
}

TEST(RollbackTimer, ScriptQuotesPathsForSh) {
  struct Case {
    const char* self;
    const char* want;
  };
  const Case cases[] = {
      {"/usr/bin/tovrask",
       R"(sleep 60; [ -f "/var/run/xray/pending-apply" ] && "/usr/bin/tovrask" rollback --deadline 1700000060 >/dev/null 2>&1)"},
      // Anything sh could expand inside double quotes is single-quoted instead.
      {"/tmp/a b/$(reboot)`x`\"\\",
       R"(sleep 60; [ -f "/var/run/xray/pending-apply" ] && '/tmp/a b/$(reboot)`x`"\' rollback --deadline 1700000060 >/dev/null 2>&1)"},
      {"/o'neil/tovrask",
       R"(sleep 60; [ -f "/var/run/xray/pending-apply" ] && '/o'\''neil/tovrask' rollback --deadline 1700000060 >/dev/null 2>&1)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apTimerScript(60, 1700000060, c.self), c.want) << "self: " << c.self;
  }
}

TEST(RollbackTimer, ShellTakesQuotedPathLiterally) {
  const std::string paths[] = {"/usr/bin/tovrask", "/tmp/a b/$(echo x)`echo y`$HOME\"\\", "/o'neil/*", "-n"};
  for (const std::string& p : paths) {
    RunResult r = runOutput({"sh", "-c", "printf '%s' " + apShellQuote(p)});
    ASSERT_TRUE(r.ok()) << p << ": " << r.failure;
    EXPECT_EQ(r.output, p);
  }
}

}  // namespace
}  // namespace tovrask
