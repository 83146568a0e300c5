#include "apply/transaction.h"

#include <gtest/gtest.h>

#include <functional>

#include "apply/config_files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_recording.h"

namespace tovrask {
namespace {

TEST(RouteSnapshot, CompactJSONInFieldOrder) {
  EXPECT_EQ(apRouteSnapJSON({8192, 8192, false, false}),
            R"({"mark":8192,"table":8192,"nft_present":false,"route_present":false})");
  EXPECT_EQ(apRouteSnapJSON({4294967295u, 1, true, true}),
            R"({"mark":4294967295,"table":1,"nft_present":true,"route_present":true})");
}

// Bad input gives no error: text that is not a JSON object yields the all-zero snapshot, and a
// missing key leaves its field zero. Fields are judged one by one, so in the last case the quoted
// mark and the fractional table are dropped while nft_present is still taken.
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

// The script sleeps for the window, then rolls back only if the pending mark still exists, so a
// confirmed apply ends without starting the program. Passing the deadline lets Rollback tell its
// own window from another one.
TEST(RollbackTimer, ScriptQuotesPathsForSh) {
  struct Case {
    const char* self;
    const char* want;
  };
  // Single quotes cannot contain a single quote, so for o'neil the quotes are closed, an escaped
  // quote is added and they are reopened: 'o'\''neil'.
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

// printf '%s' adds no newline, so the output must equal the path byte for byte; expansion,
// splitting or globbing would change it. "-n" comes after the format and is printed as data.
TEST(RollbackTimer, ShellTakesQuotedPathLiterally) {
  const std::string paths[] = {"/usr/bin/tovrask", "/tmp/a b/$(echo x)`echo y`$HOME\"\\", "/o'neil/*", "-n"};
  for (const std::string& p : paths) {
    RunResult r = runOutput({"sh", "-c", "printf '%s' " + apShellQuote(p)});
    ASSERT_TRUE(r.ok()) << p << ": " << r.failure;
    EXPECT_EQ(r.output, p);
  }
}

// ---- the transaction through a recording system ----

constexpr const char* kExport =
    "package xray\n\n"
    "config globals 'main'\n\toption enabled '1'\n\toption fwmark_base '0x2000'\n"
    "\toption table_base '100'\n\n"
    "config inbound 'lan'\n\toption name 'lan'\n\toption network 'lan'\n"
    "\toption tproxy_port '12345'\n\toption tcp '1'\n\toption udp '1'\n";

// A router with the proxy active: run.json and kelmor.nft in place, the
// table loaded and the policy rule installed.
void activeRouter(RecordingSystem& sys) {
  sys.answer({"uci", "-q", "export", "xray"}, {kExport, ""});
  sys.answer({"ubus", "call", "network.interface.lan", "status"}, {R"({"l3_device":"br-lan"})", ""});
  // The rule's fwmark 0x2000 (8192) and table 100 match the exported settings, which makes
  // route_present true. nft list table has no prepared answer and still counts as success, hence
  // nft_present.
  sys.answer({"ip", "-4", "rule", "show"},
             {"0:\tfrom all lookup local\n100:\tfrom all fwmark 0x2000 lookup 100\n", ""});
  sys.programs = {"service", "setsid"};
  sys.files[paths::kRunJson] = "old run.json";
  sys.files[paths::kNftScript] = "old rules";
}

// Everything an apply runs on that router, in order.
std::vector<std::string> applySteps() {
  const std::string copy = testConfigDir() + "/tovrask-test-0.json";
  // The two queries after the export record the state to return to, so they must come before the
  // first change. Each check precedes what it guards: xray -test before the reload, nft -c before
  // nft -f.
  std::vector<std::string> steps = {
      "uci -q export xray",
      "nft list table inet kelmor",
      "ip -4 rule show",
      "xray -test -c " + copy,
      "/usr/bin/service xray reload",
      // The ruleset asks for the inbound's device twice: for the devices of
      // all inbounds, and for its own diversion.
      "ubus call network.interface.lan status",
      "ubus call network.interface.lan status",
      "nft -c -f /etc/xray/nft/kelmor.nft",
      "nft -f /etc/xray/nft/kelmor.nft",
  };
  for (const char* fam : {"-4", "-6"}) {
    const std::string f = fam;
    // Deleting before adding keeps a repeated apply from leaving a second rule or colliding with
    // the existing one. The local default route on lo then delivers marked packets to this host,
    // which a transparent proxy needs.
    steps.push_back("ip " + f + " rule del fwmark 0x2000 lookup 100");
    steps.push_back("ip " + f + " rule add fwmark 0x2000 lookup 100");
    steps.push_back("ip " + f + " route flush table 100");
    steps.push_back("ip " + f + " route add local default dev lo table 100");
  }
  return steps;
}

const std::string kSnapshot = R"({"mark":8192,"table":100,"nft_present":true,"route_present":true})";

TEST(ApplySteps, RunInOrderAndReplaceTheFiles) {
  RecordingSystem sys;
  activeRouter(sys);
  ASSERT_TRUE(Apply(sys, 0));
  EXPECT_EQ(sys.ran, applySteps());
  EXPECT_EQ(sys.files[paths::kRouteSnap], kSnapshot);
  EXPECT_EQ(sys.files[paths::kLastGoodNft], "old rules");
  EXPECT_EQ(sys.files[paths::kLastGoodJson], "old run.json");
  EXPECT_NE(sys.files[paths::kRunJson].find("\"tproxy\""), std::string::npos);
  EXPECT_NE(sys.files[paths::kNftScript].find("table inet kelmor"), std::string::npos);
  EXPECT_FALSE(sys.files.contains(testConfigDir() + "/tovrask-test-0.json")) << "validation copy left";
  EXPECT_FALSE(sys.files.contains(paths::kPendingApply));
}

// The transaction stops at the first failing step: what ran before stays,
// nothing after it runs, and only the ruleset load puts its file back.
TEST(ApplySteps, FailureAtEachStep) {
  struct Case {
    // Leading words of the command to fail: {"nft", "-f"} hits the load but not the nft -c check.
    Argv fails;
    const char* message;
    // True from the reload onwards, since run.json is written before xray reloads and stays in
    // place when a later step fails.
    bool runJsonReplaced;
    bool nftReplaced;
  };
  const Case cases[] = {
      {{"xray", "-test"}, "xray -test failed: exit status 23\nOUT", false, false},
      {{"/usr/bin/service", "xray", "reload"}, "service xray reload: exit status 23\nOUT", true, false},
      {{"nft", "-c"}, "nft -c failed: exit status 23\nOUT", true, false},
      {{"nft", "-f"}, "nft -f failed: exit status 23\nOUT", true, false},
      {{"ip", "-4", "rule", "add"}, "ip -4 rule add: exit status 23\nOUT", true, true},
      {{"ip", "-4", "route", "add"}, "ip -4 route add: exit status 23\nOUT", true, true},
      {{"ip", "-6", "rule", "add"}, "ip -6 rule add: exit status 23\nOUT", true, true},
      {{"ip", "-6", "route", "add"}, "ip -6 route add: exit status 23\nOUT", true, true},
  };
  const auto all = applySteps();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RecordingSystem sys;
    activeRouter(sys);
    sys.answer(c.fails, failedRun(23, "OUT"));
    // The window is non-zero, so the missing pending mark below is due to the failure and not to
    // the argument.
    auto st = Apply(sys, 3600);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.message);
    // Everything up to the failing program, and nothing after it.
    size_t n = 0;
    while (n < all.size() && !sys.ran.empty() && all[n] != sys.ran.back()) ++n;
    // n is the index of the last command run; for a failing xray -test it is 3, so the first four
    // commands are expected. A command outside the list gives n == all.size(), and stopping here
    // keeps begin() + n + 1 from passing the end.
    ASSERT_LT(n, all.size());
    EXPECT_EQ(sys.ran, std::vector<std::string>(all.begin(), all.begin() + n + 1));
    EXPECT_EQ(sys.files[paths::kRouteSnap], kSnapshot);
    EXPECT_EQ(sys.files[paths::kRunJson] != "old run.json", c.runJsonReplaced);
    EXPECT_EQ(sys.files.contains(paths::kLastGoodJson), c.runJsonReplaced);
    EXPECT_EQ(sys.files[paths::kNftScript] != "old rules", c.nftReplaced);
    EXPECT_FALSE(sys.files.contains(testConfigDir() + "/tovrask-test-0.json"));
    // No confirmation window opens for a failed apply.
    EXPECT_FALSE(sys.files.contains(paths::kPendingApply));
  }
}

TEST(ApplySteps, ConfirmWindowArmsTheTimer) {
  RecordingSystem sys;
  activeRouter(sys);
  ASSERT_TRUE(Apply(sys, 60));
  // Window length, then the deadline: 1700000000 + 60.
  EXPECT_EQ(sys.files[paths::kPendingApply], "60\n1700000060\n");
  ASSERT_EQ(sys.ran.size(), applySteps().size() + 1);
  // The timer is armed last, once the other steps have succeeded. setsid gives it a session of its
  // own, so it can outlive the one that started the apply.
  EXPECT_EQ(sys.ran.back(), "detached: setsid sh -c " + apTimerScript(60, 1700000060, "/usr/bin/tovrask"));
}

// With the proxy disabled, an apply removes the table, rules and routes for both families. No
// window opens despite the 60, and xray is not reloaded.
TEST(ApplySteps, DisabledTearsDown) {
  RecordingSystem sys;
  activeRouter(sys);
  std::string off = kExport;
  off.replace(off.find("enabled '1'"), 11, "enabled '0'");
  // This answer takes precedence over the one activeRouter gave for the same command.
  sys.answer({"uci", "-q", "export", "xray"}, {off, ""});
  ASSERT_TRUE(Apply(sys, 60));
  EXPECT_EQ(sys.ran, (std::vector<std::string>{
                         "uci -q export xray",
                         "nft list table inet kelmor",
                         "ip -4 rule show",
                         "nft delete table inet kelmor",
                         "ip -4 rule del fwmark 0x2000 lookup 100",
                         "ip -4 route flush table 100",
                         "ip -6 rule del fwmark 0x2000 lookup 100",
                         "ip -6 route flush table 100",
                     }));
  EXPECT_FALSE(sys.files.contains(paths::kNftScript));
  EXPECT_EQ(sys.files[paths::kRunJson], "old run.json");
  EXPECT_FALSE(sys.files.contains(paths::kPendingApply));
}

// Reconcile repeats the steps of an apply but writes no restore files, so it cannot replace the
// state an earlier apply saved.
TEST(ApplySteps, ReconcileNeitherSnapshotsNorKeepsLastGood) {
  RecordingSystem sys;
  activeRouter(sys);
  ASSERT_TRUE(Reconcile(sys));
  auto want = applySteps();
  want.erase(want.begin() + 1, want.begin() + 3);  // the snapshot's two queries
  EXPECT_EQ(sys.ran, want);
  EXPECT_FALSE(sys.files.contains(paths::kRouteSnap));
  EXPECT_FALSE(sys.files.contains(paths::kLastGoodJson));
}

// An apply with a confirmation window, then the way back.
TEST(RollbackSteps, RestoresWhatTheSnapshotRecorded) {
  RecordingSystem sys;
  activeRouter(sys);
  ASSERT_TRUE(Apply(sys, 60));
  sys.ran.clear();
  ASSERT_TRUE(Rollback(sys, 1700000060));
  // The reload comes last, so that xray picks up the restored run.json. One flag covers both
  // families: only the IPv4 rule was queried, yet the IPv6 rule and route are restored too.
  EXPECT_EQ(sys.ran, (std::vector<std::string>{
                         "uci -q export xray",
                         "nft -f /etc/xray/nft/last-good.nft",
                         "ip -4 rule del fwmark 0x2000 lookup 100",
                         "ip -4 rule add fwmark 0x2000 lookup 100",
                         "ip -4 route flush table 100",
                         "ip -4 route add local default dev lo table 100",
                         "ip -6 rule del fwmark 0x2000 lookup 100",
                         "ip -6 rule add fwmark 0x2000 lookup 100",
                         "ip -6 route flush table 100",
                         "ip -6 route add local default dev lo table 100",
                         "/usr/bin/service xray reload",
                     }));
  EXPECT_EQ(sys.files[paths::kNftScript], "old rules");
  EXPECT_EQ(sys.files[paths::kRunJson], "old run.json");
  EXPECT_FALSE(sys.files.contains(paths::kPendingApply));
}

TEST(RollbackSteps, FailuresAndOtherWindows) {
  {
    SCOPED_TRACE("the ruleset is refused: nothing after it runs");
    RecordingSystem sys;
    activeRouter(sys);
    ASSERT_TRUE(Apply(sys, 60));
    std::string applied = sys.files[paths::kRunJson];
    sys.ran.clear();
    sys.answer({"nft", "-f", paths::kLastGoodNft}, failedRun(1, "Error: syntax\n"));
    auto st = Rollback(sys);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "rollback nft -f: exit status 1\nError: syntax\n");
    EXPECT_EQ(sys.ran,
              (std::vector<std::string>{"uci -q export xray", "nft -f /etc/xray/nft/last-good.nft"}));
    EXPECT_EQ(sys.files[paths::kRunJson], applied);
    EXPECT_TRUE(sys.files.contains(paths::kPendingApply));
  }
  {
    SCOPED_TRACE("the reload fails after the files are back");
    RecordingSystem sys;
    activeRouter(sys);
    ASSERT_TRUE(Apply(sys, 60));
    // Set after Apply, which runs the same reload and would fail on it.
    sys.answer({"/usr/bin/service", "xray", "reload"}, failedRun(1, "no xray\n"));
    auto st = Rollback(sys);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "service xray reload: exit status 1\nno xray\n");
    EXPECT_EQ(sys.files[paths::kRunJson], "old run.json");
    EXPECT_EQ(sys.files[paths::kNftScript], "old rules");
  }
  {
    SCOPED_TRACE("a timer of another window does nothing");
    RecordingSystem sys;
    activeRouter(sys);
    ASSERT_TRUE(Apply(sys, 60));
    auto files = sys.files;
    sys.ran.clear();
    // The pending file holds 1700000060, so 1700000059 belongs to another window. That counts as
    // success, and even the uci export is skipped.
    ASSERT_TRUE(Rollback(sys, 1700000059));
    EXPECT_TRUE(sys.ran.empty());
    EXPECT_EQ(sys.files, files);
  }
  {
    SCOPED_TRACE("no table and no rule recorded: both are removed");
    RecordingSystem sys;
    activeRouter(sys);
    // A failing list command records nft_present as false, and a rule list without the mark
    // records route_present as false. Rollback then deletes instead of restoring.
    sys.answer({"nft", "list", "table"}, failedRun(1));
    sys.answer({"ip", "-4", "rule", "show"}, {"0:\tfrom all lookup local\n", ""});
    ASSERT_TRUE(Apply(sys, 60));
    // The old kelmor.nft is on disk, but with no table loaded it is not kept as last-good.
    EXPECT_FALSE(sys.files.contains(paths::kLastGoodNft));
    sys.ran.clear();
    ASSERT_TRUE(Rollback(sys));
    EXPECT_EQ(sys.ran, (std::vector<std::string>{
                           "uci -q export xray",
                           "nft delete table inet kelmor",
                           "ip -4 rule del fwmark 0x2000 lookup 100",
                           "ip -4 route flush table 100",
                           "ip -6 rule del fwmark 0x2000 lookup 100",
                           "ip -6 route flush table 100",
                           "/usr/bin/service xray reload",
                       }));
  }
}

// The settings a rollback returns to are the ones the restored run.json
// was made from: else the next reconcile applies the rolled-back ones
// again, without a window.
TEST(RollbackSettings, PutBackWithTheDocument) {
  RecordingSystem sys;
  activeRouter(sys);
  sys.files[paths::kUciConfig] = "good settings";
  ASSERT_TRUE(Reconcile(sys));
  EXPECT_EQ(sys.files[paths::kRunUci], "good settings");
  EXPECT_EQ(sys.modes[paths::kRunUci], 0600u);  // share links carry passwords
  const std::string good = sys.files[paths::kRunJson];

  sys.files[paths::kUciConfig] = "new settings";
  sys.modes[paths::kUciConfig] = 0640;
  ASSERT_TRUE(Apply(sys, 60));
  EXPECT_EQ(sys.files[paths::kLastGoodJson], good);
  EXPECT_EQ(sys.files[paths::kLastGoodUci], "good settings");
  EXPECT_EQ(sys.modes[paths::kLastGoodUci], 0600u);
  EXPECT_EQ(sys.files[paths::kRunUci], "new settings");

  sys.ran.clear();
  GenWarnings warnings;
  ASSERT_TRUE(Rollback(sys, 1700000060, &warnings));
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_EQ(sys.files[paths::kRunJson], good);
  EXPECT_EQ(sys.files[paths::kUciConfig], "good settings");
  EXPECT_EQ(sys.modes[paths::kUciConfig], 0640u);
  EXPECT_EQ(sys.files[paths::kRunUci], "good settings");
  // Staged changes were part of what was applied; the reload comes last.
  ASSERT_GE(sys.ran.size(), 2u);
  EXPECT_EQ(sys.ran[sys.ran.size() - 2], "uci revert xray");
  EXPECT_EQ(sys.ran.back(), "/usr/bin/service xray reload");

  // Unchanged settings are not written again (flash wears).
  sys.modes[paths::kRunUci] = 0;
  ASSERT_TRUE(Reconcile(sys));
  EXPECT_EQ(sys.modes[paths::kRunUci], 0u);
}

TEST(RollbackSettings, WhatCannotBePutBackIsSaid) {
  const std::string notRecorded =
      "the settings of the state rolled back to were not recorded; /etc/config/xray keeps the rolled-back "
      "settings, and the next reconcile applies them again";
  struct Case {
    const char* name;
    std::function<void(RecordingSystem&)> before;  // between the two applies
    std::function<void(RecordingSystem&)> after;   // before the rollback
    std::string warning;
    const char* settings;  // what /etc/config/xray holds after (nullptr: no file)
    const char* runUci;    // run.uci after: what run.json was made from, or none
  };
  const Case cases[] = {
      // The state before was made by a version that kept no settings: a
      // stale copy from an even older state must not come back.
      {"not recorded",
       [](RecordingSystem& s) {
         s.files.erase(paths::kRunUci);
         s.files[paths::kLastGoodUci] = "settings of an older state";
       },
       nullptr, notRecorded, "new settings", nullptr},
      {"no settings file at all", [](RecordingSystem& s) { s.files.erase(paths::kRunUci); },
       [](RecordingSystem& s) { s.files.erase(paths::kUciConfig); }, "", nullptr, nullptr},
      {"a symbolic link", nullptr, [](RecordingSystem& s) { s.links[paths::kUciConfig] = "/overlay/xray"; },
       "/etc/config/xray is a symbolic link and was left as it is; the next reconcile applies its settings "
       "again",
       "new settings", "good settings"},
      // Committed after the apply, never applied: the owner's newer work.
      {"changed after the apply", nullptr,
       [](RecordingSystem& s) { s.files[paths::kUciConfig] = "newer settings"; },
       "/etc/config/xray changed after the settings now rolled back were applied, and was left as it is; the "
       "next reconcile applies it",
       "newer settings", "good settings"},
      {"revert fails", nullptr,
       [](RecordingSystem& s) {
         s.answer({"uci", "revert"}, failedRun(1, "uci: I/O error\n"));
       },
       "uci revert xray: exit status 1\nuci: I/O error\n (staged changes of xray were kept)", "good settings",
       "good settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSystem sys;
    activeRouter(sys);
    sys.files[paths::kUciConfig] = "good settings";
    ASSERT_TRUE(Reconcile(sys));
    if (c.before) c.before(sys);
    sys.files[paths::kUciConfig] = "new settings";
    ASSERT_TRUE(Apply(sys, 60));
    if (c.after) c.after(sys);
    GenWarnings warnings;
    ASSERT_TRUE(Rollback(sys, std::nullopt, &warnings));
    EXPECT_EQ(warnings, c.warning.empty() ? GenWarnings{} : GenWarnings{c.warning});
    EXPECT_EQ(sys.files.contains(paths::kUciConfig), c.settings != nullptr);
    if (c.settings) {
      EXPECT_EQ(sys.files[paths::kUciConfig], c.settings);
    }
    EXPECT_EQ(sys.files.contains(paths::kRunUci), c.runUci != nullptr);
    if (c.runUci) {
      EXPECT_EQ(sys.files[paths::kRunUci], c.runUci);
    }
  }
}

// Confirm deletes just the pending mark and runs nothing. It need not stop a sleeping timer, whose
// script finds the mark gone and ends.
TEST(ConfirmSteps, RemovesTheWindowOnly) {
  RecordingSystem sys;
  auto st = Confirm(sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no pending apply");
  sys.files[paths::kPendingApply] = "60\n1700000060\n";
  ASSERT_TRUE(Confirm(sys));
  EXPECT_TRUE(sys.files.empty());
  EXPECT_TRUE(sys.ran.empty());
}

}  // namespace
}  // namespace tovrask
