// The answer of `hooks`: what the router's scripts act on.
#include <gtest/gtest.h>

#include "platform/system_recording.h"
#include "report/report.h"

namespace tovrask {
namespace {

// Checks the text that the scripts read, one key and value per line, against uci export text
// written out in the tests. stHooksText takes the export and a callback that supplies the
// firewall's export, so a test can count or forbid that second read. noFirewall is the forbidding
// callback: it records a failure and returns an empty string, so the run still goes on to its
// other checks. stCoreRunsRunJson is tried on parsed sections, and HooksText runs against a
// RecordingSystem that answers the uci command from a canned result and keeps what was run.
std::string noFirewall() {
  ADD_FAILURE() << "the firewall asked for without a zone";
  return "";
}

// The truth words as apply reads them, for the master switch and for an
// inbound: a script reading them with OpenWrt's get_bool (exact lower-case
// words, anything else the default) took On, TRUE and ' 0' differently.
TEST(StHooksText, TruthWordsAsApplyReadsThem) {
  struct Case {
    const char* word;
    bool on;
  } cases[] = {{"On", true},       {"Off", false},      {"FALSE", false}, {"No", false},
               {" 0", false},      {"yes", true},       {"1", true},      {"TRUE", true},
               {"garbage", false}, {" Enabled ", true}, {"", true}};  // empty: the default
  for (const auto& c : cases) {
    // The same word goes into both sections, so the inbound line of a true case appears only when
    // the master switch and the inbound are both read as on.
    std::string text = std::string("config globals\n\toption enabled '") + c.word +
                       "'\n\nconfig inbound\n\toption network 'guest'\n\toption enabled '" + c.word + "'\n";
    auto got = stHooksText(text, noFirewall);
    ASSERT_TRUE(got) << got.error().message;
    // An unknown word and an empty one part ways: 'garbage' gives enabled 0, while '' leaves the
    // default, which is on. White space around a word does not count, so ' 0' is off and ' Enabled
    // ' is on.
    std::string want = c.on ? "enabled 1\ninbound_network guest\ncore_runs_run_json 0\n"
                            : "enabled 0\ncore_runs_run_json 0\n";
    EXPECT_EQ(*got, want) << "word '" << c.word << "'";
  }
}

TEST(StHooksText, NetworksDevicesAndSchedule) {
  const char* text = R"(package xray

config globals
	option enabled '0'
	option sub_update_interval '12h'

config globals
	option enabled 'yes'
	option sub_update_minute '41'

config globals
	option loglevel 'info'

config inbound
	option network 'lan'
config inbound
	option network 'lan'
config inbound
	option network 'guest'
	option enabled '0'
config inbound
	option name 'nonet'

config rule
	list src 'iface:wan6'
	list src ' zone:office '
	list src '192.168.1.0/24'
	list src 'iface:lan'
	list src 'iface:dmz0'
config rule
	option enabled 'off'
	list src 'iface:iot'

config egress
	option type 'interface'
	option interface 'wg0'
config egress
	option type 'tunnel'
	option interface 'tun1'
config egress
	option type 'direct'
	option interface 'eth9'
config egress
	option type 'interface'
	option interface 'bad
name'
)";
  int asked = 0;
  auto firewall = [&asked] {
    ++asked;
    return std::string(R"(
config zone
	option name 'office'
	list network 'office'
	list network 'lan'
	list device 'tap0'
config zone
	option name 'other'
	list network 'dmz'
)");
  };
  auto got = stHooksText(text, firewall);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got,
            "enabled 1\n"
            "inbound_network lan\n"
            "network wan6\n"
            "network office\n"
            "network dmz0\n"
            "device tap0\n"
            "device wg0\n"
            "device tun1\n"
            "sub_update_interval 12h\n"
            "sub_update_minute 41\n"
            "core_runs_run_json 0\n");
  // One rule names a zone, and that costs exactly one firewall read.
  EXPECT_EQ(asked, 1);
}

TEST(StHooksText, UnreadableExportIsAnError) {
  // The error carries the command and the line counted from 1, and it comes without a firewall
  // read.
  auto got = stHooksText("option enabled '1'\n", noFirewall);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "uci export xray: line 1: option outside config");
}

// The core's two sections as its init script reads them: on with OpenWrt's
// words, run.json alone, no confdir, JSON.
TEST(StCoreRunsRunJson, OnlyRunJsonAloneCounts) {
  const std::string on = "config xray 'enabled'\n\toption enabled '1'\n\n";
  // The section is left open at its end, so an option line appended by a case lands in it, after
  // conffiles.
  const std::string runJson = "config xray 'config'\n\tlist conffiles '/etc/xray/run.json'\n";
  struct Case {
    std::string name, text;
    bool want;
  } cases[] = {
      {"pointed at run.json", on + runJson + "\toption format 'json'\n", true},
      {"as an option", on + "config xray 'config'\n\toption conffiles '/etc/xray/run.json'\n", true},
      {"shipped defaults",
       "config xray 'enabled'\n\toption enabled '0'\n\nconfig xray 'config'\n\toption confdir '/etc/xray'\n"
       "\tlist conffiles '/etc/xray/config.json'\n\toption format 'json'\n",
       false},
      {"switch off", "config xray 'enabled'\n\toption enabled '0'\n\n" + runJson, false},
      {"a word OpenWrt does not take", "config xray 'enabled'\n\toption enabled 'On'\n\n" + runJson, false},
      {"no switch", runJson, false},
      {"with the confdir", on + runJson + "\toption confdir '/etc/xray'\n", false},
      {"another file too", on + runJson + "\tlist conffiles '/etc/xray/config.json'\n", false},
      {"two words in one", on + "config xray 'config'\n\toption conffiles '/etc/xray/run.json /x.json'\n",
       false},
      {"another format", on + runJson + "\toption format 'yaml'\n", false},
      {"anonymous sections",
       "config xray\n\toption enabled '1'\n\nconfig xray\n\tlist conffiles '/etc/xray/run.json'\n", false},
  };
  for (const auto& c : cases) {
    auto secs = parseSections(c.text);
    // A text that fails to parse might also give false, and a case could then pass for the wrong
    // reason.
    ASSERT_EQ(secs.error, "") << c.name;
    EXPECT_EQ(stCoreRunsRunJson(secs.sections), c.want) << c.name;
  }
}

TEST(HooksText, RunsUciUnderTheReportLimit) {
  RecordingSystem sys;
  sys.answer({"uci", "-q", "export", "xray"}, {"config globals\n\toption enabled '0'\n", ""});
  auto got = HooksText(sys);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "enabled 0\ncore_runs_run_json 0\n");
  EXPECT_EQ(sys.ran, (std::vector<std::string>{"uci -q export xray"}));
  // One entry per command: the call must be given the report's limit.
  EXPECT_EQ(sys.limits, (std::vector<int>{kReportCallSeconds}));

  RecordingSystem broken;
  broken.answer({"uci", "-q", "export", "xray"}, {"", "exit status 1"});
  auto failed = HooksText(broken);
  ASSERT_FALSE(failed);
  // A failed command has the same prefix as an unreadable export, followed by the command's own
  // error.
  EXPECT_EQ(failed.error().message, "uci export xray: exit status 1");
}

}  // namespace
}  // namespace tovrask
