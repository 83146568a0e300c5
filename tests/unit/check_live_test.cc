// The doctor's live findings on the recording system: what each reads, and
// what it says when a program or file is missing.
#include <gtest/gtest.h>

#include <bit>
#include <functional>

#include "check/check.h"
#include "check/geodata.h"
#include "platform/system_recording.h"

namespace tovrask {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// Finding, outside the unnamed one. The level is not printed: two findings that differ in level
// alone look the same in a failure message.
void PrintTo(const Finding& f, std::ostream* os) {
  *os << "{" << f.code << ", " << f.where << ", " << f.message << "}";
}

namespace {

// The build time handed to checkLive, 2023-11-14 22:13:20 UTC, which the clock case expects to
// read back to the minute. That case sets the clock to 86400, one day after the epoch, hence
// 1970-01-02 00:00.
constexpr int64_t kBuilt = 1700000000;

Finding F(Level l, std::string code, std::string where, std::string message) {
  return {l, std::move(code), std::move(where), std::move(message)};
}

// A system where everything is in order, so that each case changes one thing:
// the programs installed, the core accepting run.json, the table and the
// policy rule in place, dnsmasq on port 53, the clock after the build.
struct Router {
  // Answers are matched on the leading words of a command: the one for "ubus call service list"
  // also serves the call that adds {"name":"xray"}. A command with no answer counts as a success
  // without output, which is why "xray -test", "nft list table" and "nft -c" need no entry for the
  // router to be in order.
  RecordingSystem sys;
  // Kept without its "package xray" line, which run() puts in front. Cases append sections to this
  // text or replace it whole, so an appended section must start with a newline to keep the blank
  // line between sections.
  std::string uci =
      "config xray 'enabled'\n\toption enabled '1'\n\n"
      "config xray 'config'\n\tlist conffiles '/etc/xray/run.json'\n\toption format 'json'\n";
  // Passed straight to checkLive, so these tests need no /proc/net files. The owners of the
  // sockets are still looked up through the /proc links in sys.
  SocketTable sockets;

  Router() {
    // One second past the build is enough for the clock to pass.
    sys.unixTime = kBuilt + 1;
    sys.programs = {"xray", "nft", "ip", "ubus"};
    sys.answer({"ubus", "call", "service", "list"},
               RunResult{R"({"xray": {"instances": {"instance1": {"running": true, "pid": 1200}}}})", ""});
    sys.answer({"xray", "version"},
               RunResult{"Xray 25.1.30 (Xray, Penetrates Everything.) 7a1e8e2\nA unified platform\n", ""});
    sys.files["/etc/xray/run.json"] = "{}";
    // 0x2000 is the mark looked for when the settings name none. A case that sets fwmark_base to
    // 0x100 makes this same output count as a missing rule.
    sys.answer({"ip", "-4", "rule", "show"},
               RunResult{"0:\tfrom all lookup local\n32765:\tfrom all fwmark 0x2000 lookup 8192\n", ""});
    // The program's own table holds a tproxy rule here, so every case that keeps this answer also
    // shows that table inet kelmor is not reported as a second interception.
    sys.answer(
        {"nft", "list", "ruleset"},
        RunResult{
            "table inet kelmor {\n\tchain prerouting {\n\t\tmeta l4proto tcp tproxy ip to :12345\n\t}\n}\n",
            ""});
    // The inode joins three facts: socket 77 on port 53, the link of /proc/901/fd/5 to
    // socket:[77], and the name in /proc/901/comm. Together they give "dnsmasq (pid 901)"; change
    // one number and the owner is no longer found.
    sockets.sockets = {{"udp", "0.0.0.0", 53, kUdpUnconnected, 77}};
    sys.links["/proc/901/fd/5"] = "socket:[77]";
    sys.files["/proc/901/comm"] = "dnsmasq\n";
  }

  // The uci answer is set here and not in the constructor, so that it carries whatever a case did
  // to the settings. Reading the configuration and the live checks write to one list, so a finding
  // from either step shows up in the result, in the order found.
  std::vector<Finding> run() {
    sys.answer({"uci", "-q", "export", "xray"}, RunResult{"package xray\n\n" + uci, ""});
    Findings out;
    CheckInput in = checkReadConfig(sys, out);
    // The system goes in twice because checkLive takes it under two parameters. The input must
    // come from checkReadConfig first: it carries the settings that decide the mark, the inbounds
    // and the switches looked at here.
    checkLive(sys, sys, in, sockets, kBuilt, out);
    std::vector<Finding> got;
    for (auto& f : out.list()) {
      // Each case is about one thing; the two facts of every run are
      // asserted by the first case.
      if (f.code == "core-version" || f.code == "port53") continue;
      got.push_back(f);
    }
    return got;
  }
};

// Repeats the steps of run() instead of calling it, because run() drops the two facts that this
// test is about.
TEST(CheckLive, AllInOrder) {
  Router r;
  r.sys.answer({"uci", "-q", "export", "xray"}, RunResult{"package xray\n\n" + r.uci, ""});
  Findings out;
  CheckInput in = checkReadConfig(r.sys, out);
  checkLive(r.sys, r.sys, in, r.sockets, kBuilt, out);
  // The whole list is compared, so an extra finding fails as much as a missing one. Of the two
  // lines that "xray version" prints, the first alone becomes the message.
  EXPECT_EQ(out.list(),
            (std::vector<Finding>{
                F(Level::Info, "core-version", "core", "Xray 25.1.30 (Xray, Penetrates Everything.) 7a1e8e2"),
                F(Level::Info, "port53", "port 53", "answered by dnsmasq (pid 901) (udp)"),
            }));
  // What was asked, in order; the probe's file is gone again.
  EXPECT_EQ(r.sys.ran,
            (std::vector<std::string>{"uci -q export xray", "xray version",
                                      "xray -test -c /etc/xray/run.json", "nft list table inet kelmor",
                                      "ip -4 rule show", "ubus call service list {\"name\":\"xray\"}",
                                      "nft list ruleset", "nft -c -f /tmp/tovrask-check-0.nft"}));
  EXPECT_FALSE(r.sys.fileExists("/tmp/tovrask-check-0.nft"));
}

// Each case starts from a fresh router and expects the complete list of findings, so it also shows
// what must stay silent. Without the core, for example, there is one core-missing error and no
// further complaint about its version or about run.json.
TEST(CheckLive, EachFinding) {
  struct Case {
    // Printed when the case fails, to tell which row of the table it was.
    std::string what;
    std::function<void(Router&)> change;
    std::vector<Finding> want;
  } cases[] = {
      {"no core",
       [](Router& r) { r.sys.programs.erase("xray"); },
       {F(Level::Error, "core-missing", "core", "xray is not installed (not found on PATH)")}},
      {"its version unknown",
       [](Router& r) {
         // A core that is installed but cannot tell its version is a warning, and the remaining
         // checks still run.
         r.sys.answer({"xray", "version"}, failedRun(2));
       },
       {F(Level::Warning, "not-checked", "core", "the core's version: xray version: exit status 2")}},
      {"nothing applied yet",
       [](Router& r) { r.sys.files.erase("/etc/xray/run.json"); },
       {F(Level::Warning, "no-run-json", "core", "nothing applied yet: /etc/xray/run.json does not exist")}},
      {"run.json refused",
       [](Router& r) {
         // Shows how output of several lines is folded into one message: blank lines go,
         // indentation is trimmed and the rest is joined with "; ", giving "bad; second line".
         r.sys.answer({"xray", "-test"}, failedRun(23, "Failed to start: main: bad\n\n  second line\n"));
       },
       {F(Level::Error, "core-refuses", "core",
          "the core refuses /etc/xray/run.json (xray -test: exit status 23): Failed to start: main: bad; "
          "second line")}},
      {"the test does not finish",
       [](Router& r) {
         // The second field is the reason a program gave no result. A test cut off by its time
         // limit says nothing about run.json, so this is a not-checked warning, where exit status
         // 23 above is a core-refuses error.
         r.sys.answer({"xray", "-test"}, RunResult{"", "timed out after 8 s (killed)"});
       },
       {F(Level::Warning, "not-checked", "core",
          "whether the core accepts /etc/xray/run.json: xray -test: timed out after 8 s (killed)")}},
      {"the core's shipped service",
       [](Router& r) {
         // Replaces the settings instead of adding to them. One service yields three findings,
         // since each of the three options is wrong by itself: enabled is 0, conffiles names
         // another file, and confdir pulls in a whole directory.
         r.uci =
             "config xray 'enabled'\n\toption enabled '0'\n\nconfig xray 'config'\n\toption confdir "
             "'/etc/xray'\n"
             "\tlist conffiles '/etc/xray/config.json'\n\toption format 'json'\n";
       },
       {F(Level::Warning, "core-service", "core service", "switched off: it does not start at boot"),
        F(Level::Warning, "core-service", "core service",
          "does not read /etc/xray/run.json (conffiles: /etc/xray/config.json)"),
        F(Level::Warning, "core-service", "core service",
          "also reads every .json file of /etc/xray (confdir, last-good.json included)")}},
      {"no service settings",
       [](Router& r) { r.uci = ""; },
       {F(Level::Warning, "not-checked", "core service",
          "what the core's service runs: /etc/config/xray has no settings of it (config xray)")}},
      {"no table",
       [](Router& r) {
         // Three words are enough to hit "nft list table inet kelmor" and leave "nft list ruleset"
         // with its usual answer.
         r.sys.answer({"nft", "list", "table"}, failedRun(1));
       },
       {F(Level::Warning, "drift", "interception",
          "not in place: table inet kelmor is not loaded; tovrask reconcile restores it")}},
      {"no policy rule of the configured mark",
       [](Router& r) { r.uci += "\nconfig globals\n\toption fwmark_base '0x100'\n"; },
       {F(Level::Warning, "drift", "interception",
          "not in place: the policy rule for fwmark 0x100 is missing; tovrask reconcile restores it")}},
      {"switched off: no drift",
       [](Router& r) {
         // The table is missing exactly as in the drift case, but with the service switched off
         // that is the wanted state, so nothing is reported.
         r.uci += "\nconfig globals\n\toption enabled '0'\n";
         r.sys.answer({"nft", "list", "table"}, failedRun(1));
       },
       {}},
      {"no answer in time",
       [](Router& r) {
         // No answer is not the same as an answer without the rule: a timeout must not be reported
         // as drift, which would send the user to reconcile for nothing.
         r.sys.answer({"ip", "-4", "rule", "show"}, RunResult{"", "timed out after 2 s (killed)"});
       },
       {F(Level::Warning, "not-checked", "interception",
          "whether it is in place: timed out after 2 s (killed)")}},
      {"the core restarting",
       [](Router& r) {
         // The respawn object is what tells a restart from a lost core. With it the instance is
         // reported as being started again, a warning; the next case has the same instance without
         // it, and that is an error.
         r.sys.answer({"ubus", "call", "service", "list"},
                      RunResult{R"({"xray": {"instances": {"instance1": {"running": false, "exit_code": 2, )"
                                R"("respawn": {"threshold": 3600, "timeout": 5, "retry": 5}}}}})",
                                ""});
       },
       {F(Level::Warning, "core-down", "core",
          "not running, procd is starting it again; meanwhile LAN traffic is refused (core_down closed)")}},
      {"the core given up on, the switch open",
       [](Router& r) {
         // Changes the end of the message too: without this option the finding says that LAN
         // traffic is refused, with it that traffic goes direct.
         r.uci += "\nconfig globals\n\toption kill_switch 'open'\n";
         r.sys.answer(
             {"ubus", "call", "service", "list"},
             RunResult{R"({"xray": {"instances": {"instance1": {"running": false, "exit_code": 2}}}})", ""});
       },
       {F(Level::Error, "core-down", "core",
          "not running: procd gave up on it after it crashed again and again; LAN traffic goes direct, "
          "unprotected "
          "(core_down open)")}},
      {"the core stopped",
       [](Router& r) {
         // An empty object is a valid answer meaning that the service has no instance, so it is an
         // error; the failed call in the next case leaves the state unknown and gives a warning.
         r.sys.answer({"ubus", "call", "service", "list"}, RunResult{"{}", ""});
       },
       {F(Level::Error, "core-down", "core",
          "not running (its service has no instance); LAN traffic is refused (core_down closed)")}},
      {"procd silent",
       [](Router& r) {
         r.sys.answer({"ubus", "call", "service", "list"}, failedRun(4));
       },
       {F(Level::Warning, "not-checked", "core",
          "whether it runs: procd gave no answer (ubus call service list)")}},
      {"a listener missing",
       [](Router& r) {
         // The first inbound names no port and gets 12345, for tcp and udp. The second has port
         // 12346 with udp switched off, so tcp is what it needs.
         r.uci +=
             "\nconfig inbound\n\toption name 'lan'\n\nconfig inbound\n\toption name 'guest'\n"
             "\toption tproxy_port '12346'\n\toption udp '0'\n";
         // A tcp6 socket on "::" also counts for tcp over IPv4, so of the first inbound just
         // 12345/udp is missing.
         r.sockets.sockets.push_back({"tcp6", "::", 12345, kTcpListen, 5});
         // The right port under the wrong protocol: this udp socket does not make up for the
         // missing 12346/tcp. Both gaps end up in one finding.
         r.sockets.sockets.push_back({"udp", "0.0.0.0", 12346, kUdpUnconnected, 6});
       },
       {F(Level::Warning, "no-listener", "interception",
          "the core runs, but nothing listens on inbound \"lan\" tproxy_port 12345/udp, inbound \"guest\" "
          "tproxy_port 12346/tcp: their traffic is refused (core_down closed)")}},
      {"no ip",
       [](Router& r) { r.sys.programs.erase("ip"); },
       {F(Level::Warning, "not-checked", "interception", "whether it is in place: ip is not installed")}},
      {"no nft",
       [](Router& r) { r.sys.programs.erase("nft"); },
       {F(Level::Warning, "not-checked", "interception", "whether it is in place: nft is not installed"),
        F(Level::Warning, "not-checked", "nftables",
          "other transparent proxies and the kernel's tproxy support: nft is not installed")}},
      {"another interception",
       [](Router& r) {
         // Four tables, two findings. The word in "jump tproxy_mark" is part of a chain name and
         // not a tproxy statement, the two rules of table ip mangle are reported once, table inet
         // kelmor is the program's own, and table inet other counts although it handles IPv6.
         r.sys.answer({"nft", "list", "ruleset"},
                      RunResult{"table inet fw4 {\n\tchain input {\n\t\tjump tproxy_mark\n\t}\n}\n"
                                "table ip mangle {\n\tchain PREROUTING {\n\t\tmeta l4proto udp tproxy to "
                                ":7893 meta mark set 0x1\n"
                                "\t\tmeta l4proto tcp tproxy to :7893\n\t}\n}\n"
                                "table inet kelmor {\n\t\tmeta l4proto tcp tproxy ip to :12345\n}\n"
                                "table inet other {\n\t\tmeta l4proto tcp tproxy ip6 to [::1]:1\n}\n",
                                ""});
       },
       {F(Level::Warning, "other-tproxy", "nftables",
          "table ip mangle diverts traffic to a transparent proxy too: two interceptions take the same "
          "traffic"),
        F(Level::Warning, "other-tproxy", "nftables",
          "table inet other diverts traffic to a transparent proxy too: two interceptions take the same "
          "traffic")}},
      {"no tproxy in the kernel",
       [](Router& r) {
         // The probe is told apart by the text of the error: "No such file or directory" on the
         // tproxy rule is read as a kernel without support.
         r.sys.answer({"nft", "-c"},
                      failedRun(1,
                                "/tmp/tovrask-check-0.nft:4:3-30: Error: Could not process rule: "
                                "No such file or directory\n\t\tmeta l4proto tcp tproxy ip to :1\n"));
       },
       {F(Level::Error, "kernel-no-tproxy", "kernel",
          "refuses a tproxy rule (is kmod-nft-tproxy installed?): /tmp/tovrask-check-0.nft:4:3-30: Error: "
          "Could not "
          "process rule: No such file or directory; meta l4proto tcp tproxy ip to :1")}},
      {"not allowed to ask",
       [](Router& r) {
         // The same exit status as above with another text. A refusal for lack of rights proves
         // nothing about the kernel, so it must not become kernel-no-tproxy.
         r.sys.answer({"nft", "-c"}, failedRun(1, "Error: Operation not permitted\n"));
       },
       {F(Level::Warning, "not-checked", "kernel", "its tproxy support: nft -c: exit status 1")}},
      {"a clock before the build",
       [](Router& r) { r.sys.unixTime = 86400; },
       {F(Level::Error, "clock", "clock",
          "reads 1970-01-02 00:00 UTC, before this program was built (2023-11-14 22:13 UTC): certificates "
          "cannot be "
          "checked and subscriptions cannot be fetched until the time is set")}},
  };
  for (const auto& c : cases) {
    Router r;
    // The change has to come before run(), which turns the settings into the uci answer.
    c.change(r);
    EXPECT_EQ(r.run(), c.want) << c.what;
  }
}

// Covers how sockets are narrowed to port 53, joined to processes and grouped. The first case has
// four sockets: inodes 77 and 78 belong to pid 901 and make one finding, 79 is a tcp socket that
// is not listening and 80 is on port 5353, so both drop out. The tables are named in sorted order,
// "tcp6, udp", though udp came first.
TEST(CheckLive, WhoAnswersOnPort53) {
  struct Case {
    std::string what;
    std::vector<Socket> sockets;
    // The errors met while opening the socket tables. With one present and no socket found, the
    // result is not-checked instead of port53-free, since an unread table may hide a listener.
    std::vector<std::string> unreadable;
    std::vector<Finding> want;
  } cases[] = {
      {"one process, two tables",
       {{"udp", "0.0.0.0", 53, kUdpUnconnected, 77},
        {"tcp6", "::", 53, kTcpListen, 78},
        {"tcp", "0.0.0.0", 53, 0x01, 79},
        {"udp", "0.0.0.0", 5353, kUdpUnconnected, 80}},
       {},
       {F(Level::Info, "port53", "port 53", "answered by dnsmasq (pid 901) (tcp6, udp)")}},
      {"two processes",
       {{"udp", "127.0.0.1", 53, kUdpUnconnected, 77}, {"udp", "192.168.1.1", 53, kUdpUnconnected, 90}},
       {},
       {F(Level::Info, "port53", "port 53", "answered by dnsmasq (pid 901) (udp)"),
        F(Level::Info, "port53", "port 53", "answered by xray (pid 1200) (udp)")}},
      {"an owner not found",
       {{"udp", "0.0.0.0", 53, kUdpUnconnected, 99}},
       {},
       {F(Level::Info, "port53", "port 53",
          "answered by a process not found in /proc (socket inode 99) (udp)")}},
      {"nobody",
       {{"tcp", "0.0.0.0", 53, 0x06, 77}},
       {},
       {F(Level::Warning, "port53-free", "port 53",
          "nothing listens: LAN clients get no DNS from the router")}},
      {"no tables",
       {},
       {"open /proc/net/tcp: no such file or directory"},
       {F(Level::Warning, "not-checked", "port 53",
          "who answers DNS: open /proc/net/tcp: no such file or directory")}},
  };
  for (const auto& c : cases) {
    Router r;
    r.sockets = SocketTable{c.sockets, c.unreadable};
    // Gives pid 901 a second socket, for the case where one process answers in two tables.
    r.sys.links["/proc/901/fd/6"] = "socket:[78]";
    // A descriptor that is no socket, which the search has to step over before it reaches inode 90
    // in the same process.
    r.sys.links["/proc/1200/fd/0"] = "/dev/null";
    r.sys.links["/proc/1200/fd/9"] = "socket:[90]";
    r.sys.files["/proc/1200/comm"] = "xray\n";
    r.sys.links["/proc/self/fd/3"] = "socket:[77]";  // not a process number: not walked
    Findings out;
    // The port 53 check needs nothing from the settings, so a default input will do; whatever else
    // it causes is filtered out by the where below.
    checkLive(r.sys, r.sys, CheckInput{}, r.sockets, kBuilt, out);
    std::vector<Finding> got;
    for (const auto& f : out.list())
      if (f.where == "port 53") got.push_back(f);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// The protocol-buffer bytes of a data file: entries of a code and a body.
std::string varint(uint64_t v) {
  // Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
  // The loop tests at its end so that 0 still gives one byte.
  std::string out;
  do {
    unsigned char c = v & 0x7f;
    v >>= 7;
    out += static_cast<char>(v ? c | 0x80 : c);
  } while (v);
  return out;
}
// The default body is two literals because a hex escape takes every hex digit after it: joined,
// \x03abc would be read as one escape.
std::string entry(const std::string& code, const std::string& body =
                                               "\x12\x03"
                                               "abc") {
  // Tags 0x0a and 0x12 are fields 1 and 2 with a length in front. For "CN" the inner part is 9
  // bytes and the whole entry 11, which is where "at byte 11" in the tests below comes from.
  std::string inner = "\x0a" + varint(code.size()) + code + body;
  return "\x0a" + varint(inner.size()) + inner;
}

// What a defect is called depends on what came before it. After a good entry the file is truncated
// or damaged and the codes read so far are kept; at the very start it is "not a data file", as
// with a web page.
TEST(GeoData, CodesOfTheFile) {
  std::string big(300000, 'x');  // a body across several buffers
  struct Case {
    std::string what, file;
    std::set<std::string> codes;
    // Empty when the file was read to its end without trouble.
    std::string problem;
  } cases[] = {
      {"codes, any case",
       entry("CN") + entry("category-ads-all", "\x12" + varint(big.size()) + big) + entry("private"),
       {"CN", "CATEGORY-ADS-ALL", "PRIVATE"},
       ""},
      {"cut inside an entry", entry("CN") + entry("RU").substr(0, 5), {"CN"}, "truncated after 1 entry"},
      {"cut inside a long body",
       entry("CN") + entry("US", "\x12" + varint(big.size()) + big).substr(0, 1000),
       {"CN"},
       "truncated after 1 entry"},
      {"a web page", "<!DOCTYPE html><html>404</html>", {}, "not a data file"},
      {"empty", "", {}, "empty: not a data file"},
      {"an entry without a code",
       entry("CN") + "\x0a\x03\x12\x01x",
       {"CN"},
       "damaged after 1 entry (at byte 11)"},
      {"a code that is not text", entry("C\x01"), {}, "not a data file"},
      {"a code too long", entry(std::string(kGeoMaxCode + 1, 'A')), {}, "not a data file"},
      {"a varint too long",
       entry("CN") + "\x0a" + std::string(10, '\xff'),
       {"CN"},
       "damaged after 1 entry (at byte 11)"},
  };
  for (const auto& c : cases) {
    RecordingSystem sys;
    sys.files["/d/geosite.dat"] = c.file;
    GeoCodes g = geoReadCodes(sys, "/d/geosite.dat");
    EXPECT_EQ(g.codes, c.codes) << c.what;
    EXPECT_EQ(g.problem, c.problem) << c.what;
    EXPECT_FALSE(g.missing) << c.what;
  }
  // An absent file is set apart from an empty one by the missing flag; both report a problem.
  RecordingSystem none;
  GeoCodes g = geoReadCodes(none, "/d/geoip.dat");
  EXPECT_TRUE(g.missing);
  EXPECT_EQ(g.problem, "missing");
}

TEST(CheckLive, DataFileCodes) {
  // References are reduced to a bare code before the lookup: "cn@ads" and "!CN" both ask for CN.
  // Entries of ruleset "ads" are charged to rule "cn", which uses it, the disabled rule asks for
  // nothing, and "../x.dat" is turned down for its directory before a file is opened.
  const std::string rules =
      "config ruleset\n\toption name 'ads'\n\tlist entry 'geosite:category-ads-all'\n\tlist entry "
      "'geosite:nope'\n\n"
      "config rule\n\toption name 'cn'\n\tlist dst_domain 'geosite:cn@ads'\n\tlist dst_ip 'geoip:!CN'\n"
      "\tlist dst_ruleset 'ads'\n\toption target 'direct'\n\n"
      "config rule\n\toption name 'off'\n\toption enabled '0'\n\tlist dst_domain 'geosite:missing'\n\n"
      "config rule\n\toption name 'ext'\n\tlist dst_domain 'ext:custom.dat:ADS'\n\tlist dst_ip "
      "'ext:../x.dat:a'\n\n"
      "config dns_rule\n\tlist match_domain 'geosite:xx'\n\toption resolver 'block'\n";
  struct Case {
    std::string what;
    std::string dataDir;  // "" for the default
    // Path to content. Findings come out grouped by file in the order of the paths, and a file
    // that is missing or damaged gives one finding naming its users instead of one for each code.
    std::map<std::string, std::string> files;
    std::vector<Finding> want;
  } cases[] = {
      {"every code there",
       "",
       {{"/usr/share/xray/geosite.dat",
         entry("CN") + entry("CATEGORY-ADS-ALL") + entry("NOPE") + entry("XX")},
        {"/usr/share/xray/geoip.dat", entry("CN")},
        {"/usr/share/xray/custom.dat", entry("ads")}},
       {F(Level::Warning, "not-checked", "rule \"ext\"",
          "ext:../x.dat:a: a data file is named without a directory")}},
      {"codes missing, in the data directory of the core's service",
       "/opt/geo",
       {{"/opt/geo/geosite.dat", entry("CN")},
        {"/opt/geo/geoip.dat", entry("CN")},
        {"/opt/geo/custom.dat", entry("X")}},
       {F(Level::Warning, "not-checked", "rule \"ext\"",
          "ext:../x.dat:a: a data file is named without a directory"),
        F(Level::Error, "geodata-code", "rule \"ext\"",
          "ext:custom.dat:ADS: /opt/geo/custom.dat has no code \"ADS\"; the core refuses the configuration"),
        F(Level::Error, "geodata-code", "rule \"cn\"",
          "geosite:category-ads-all: /opt/geo/geosite.dat has no code \"CATEGORY-ADS-ALL\"; the core refuses "
          "the "
          "configuration"),
        F(Level::Error, "geodata-code", "rule \"cn\"",
          "geosite:nope: /opt/geo/geosite.dat has no code \"NOPE\"; the core refuses the configuration"),
        F(Level::Error, "geodata-code", "dns_rule @dns_rule[0]",
          "geosite:xx: /opt/geo/geosite.dat has no code \"XX\"; the core refuses the configuration")}},
      {"files missing or damaged",
       "",
       {{"/usr/share/xray/geosite.dat", "<html>"}, {"/usr/share/xray/custom.dat", entry("ADS") + "\x0a\x05"}},
       {F(Level::Warning, "not-checked", "rule \"ext\"",
          "ext:../x.dat:a: a data file is named without a directory"),
        F(Level::Error, "geodata-file", "/usr/share/xray/custom.dat",
          "truncated after 1 entry; used by rule \"ext\""),
        F(Level::Error, "geodata-file", "/usr/share/xray/geoip.dat", "missing; used by rule \"cn\""),
        F(Level::Error, "geodata-file", "/usr/share/xray/geosite.dat",
          "not a data file; used by rule \"cn\", dns_rule @dns_rule[0]")}},
  };
  for (const auto& c : cases) {
    Router r;
    r.uci += "\n" + rules;
    // Without this section the files are looked for in /usr/share/xray.
    if (!c.dataDir.empty()) r.uci += "\nconfig xray 'data'\n\toption datadir '" + c.dataDir + "'\n";
    for (const auto& [p, t] : c.files) r.sys.files[p] = t;
    EXPECT_EQ(r.run(), c.want) << c.what;
  }
  // Files nothing uses: a damaged one is still said, a missing one not.
  Router r;
  // Four bytes end before the code itself, so no entry is complete. Since no rule needs the file
  // this is a warning, where the same fault in a used file is an error.
  r.sys.files["/usr/share/xray/geoip.dat"] = entry("CN").substr(0, 4);
  EXPECT_EQ(r.run(), (std::vector<Finding>{
                         F(Level::Warning, "geodata-file", "/usr/share/xray/geoip.dat", "not a data file")}));
}

}  // namespace
}  // namespace tovrask
