/*
 * Checks the readers of live system state against a recording system: a test plants replies for
 * commands, calls a reader, then compares the parsed result and the exact commands that ran. The
 * list of commands grows through a test until it is cleared. The last test adds a time budget,
 * where moving the recorded clock is enough to turn live answers into defaults.
 */
#include <gtest/gtest.h>

#include "live/observatory.h"
#include "live/state.h"
#include "platform/paths.h"
#include "platform/system_recording.h"

namespace tovrask {
namespace {

TEST(LiveRouting, TheIPv4RulesMarkAloneTells) {
  struct Case {
    const char* name;
    RunResult rules;
    bool want;
  };
  // 8192 is 0x2000, the mark looked for. The table in the rule does not matter, and 0x20000 also
  // counts because its text begins with 0x2000. A failed command gives false even when its output
  // holds the rule.
  const Case cases[] = {
      {"our rule", {"0:\tfrom all lookup local\n32765:\tfrom all fwmark 0x2000 lookup 8192\n", ""}, true},
      {"another table", {"32765:\tfrom all fwmark 0x2000 lookup 100\n", ""}, true},
      {"a mark that begins with ours", {"32765:\tfrom all fwmark 0x20000 lookup 8192\n", ""}, true},
      {"no rule", {"0:\tfrom all lookup local\n", ""}, false},
      {"ip fails", failedRun(1, "32765:\tfrom all fwmark 0x2000 lookup 8192\n"), false},
  };
  for (const Case& c : cases) {
    RecordingSystem sys;
    sys.answer({"ip", "-4", "rule", "show"}, c.rules);
    EXPECT_EQ(apRoutingPresent(sys, 8192, 8192), c.want) << c.name;
    EXPECT_EQ(sys.ran, std::vector<std::string>{"ip -4 rule show"}) << c.name;
  }
}

TEST(LiveTable, QueriesOfTheTable) {
  RecordingSystem sys;
  // No reply is planted yet, and an unplanted command succeeds, so the table counts as present.
  EXPECT_TRUE(nftTableExists(sys));
  sys.answer({"nft", "list", "table"}, failedRun(1));
  EXPECT_FALSE(nftTableExists(sys));
  sys.answer({"nft", "-j", "list", "counters"},
             {R"({"nftables":[{"counter":{"family":"inet","name":"c_rule_web","table":"kelmor",
                 "packets":3,"bytes":120}}]})",
              ""});
  auto counters = nftListCounters(sys);
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters["c_rule_web"].Packets, 3u);
  EXPECT_EQ(counters["c_rule_web"].Bytes, 120u);
  // The output is valid JSON, but the exit status of 1 must still give an empty list.
  sys.answer({"nft", "-j", "list", "set"}, failedRun(1, R"({"nftables":[]})"));
  EXPECT_TRUE(nftListClients(sys, "clients6").empty());
  EXPECT_EQ(sys.ran, (std::vector<std::string>{
                         "nft list table inet kelmor",
                         "nft list table inet kelmor",
                         "nft -j list counters table inet kelmor",
                         "nft -j list set inet kelmor clients6",
                     }));
}

// The API queries go to the port run.json names, one balancer query per
// balancer; with the budget spent nothing runs and the defaults stand.
TEST(LiveObservatory, GatherThroughTheSystem) {
  RecordingSystem inner;
  inner.files[paths::kRunJson] =
      R"({"inbounds":[{"tag":"api","port":12000}],"routing":{"balancers":[{"tag":"g_a"}]}})";
  inner.answer({"xray", "api", "statsquery"},
               {R"({"stat":[{"name":"outbound>>>g_a_n1>>>traffic>>>uplink","value":5}]})", ""});
  inner.answer({"xray", "api", "bi"}, {R"({"balancer":{"principleTarget":{"tag":["g_a_n1"]}}})", ""});
  // The budget is given in seconds and the recorded clock in milliseconds, so a budget of 8 is
  // spent at 8000.
  BudgetedSystem sys(inner, 8, 2);
  obsInfo info = obsGather(sys);
  EXPECT_EQ(info.APIPort, 12000);
  EXPECT_TRUE(info.Reachable);
  EXPECT_EQ(info.Stats["g_a_n1"].Up, 5);
  EXPECT_EQ(info.Selected, std::set<std::string>{"g_a_n1"});
  EXPECT_EQ(inner.ran, (std::vector<std::string>{
                           "xray api statsquery --server=127.0.0.1:12000 -json -pattern outbound>>>",
                           "xray api bi --server=127.0.0.1:12000 -json g_a",
                       }));
  inner.ran.clear();
  inner.monotonic = 8000;
  info = obsGather(sys);
  // run.json still names port 12000, yet the default comes back: with the budget spent, the file's
  // port is not used either.
  EXPECT_EQ(info.APIPort, 10853);
  EXPECT_FALSE(info.Reachable);
  EXPECT_TRUE(inner.ran.empty());
}

}  // namespace
}  // namespace tovrask
