// The configuration doctor of `tovrask check`: what is wrong or surprising
// in the configuration, the subscription caches and the live system, as
// findings. It reads the system only through a System and never fails: what
// it cannot look at is a finding too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "check/sockets.h"
#include "model/model.h"
#include "model/uci.h"
#include "platform/system.h"

namespace tovrask {

enum class Level { Error, Warning, Info };

// One finding. `code` is stable (the web page and support threads key on
// it); `where` names the section ("rule \"kids\"", "group \"hk\"") or the
// part of the system ("core", "port 53"); `message` says it in plain words.
struct Finding {
  Level level = Level::Info;
  std::string code;
  std::string where;
  std::string message;

  bool operator==(const Finding&) const = default;
};

class Findings {
 public:
  void add(Level level, std::string code, std::string where, std::string message) {
    list_.push_back({level, std::move(code), std::move(where), std::move(message)});
  }
  const std::vector<Finding>& list() const { return list_; }

 private:
  std::vector<Finding> list_;
};

// The core's service keeps its settings in the same package, in sections
// of type "xray" ("config xray 'enabled'", "config xray 'config'").
inline constexpr std::string_view kCoreSectionType = "xray";

// What a ruleset that rules name gives them, read once: the generator
// reads its list file anew for every rule.
struct RulesetFacts {
  bool exists = false;
  size_t domains = 0, ips = 0;
  // Its entries that name codes of the core's data files (geosite:, geoip:,
  // ext:), trimmed.
  std::vector<std::string> geo;
};

// What the families read: the export as written (the core's own sections
// and options nothing maps included), the Model with the cached nodes, and
// the rulesets its rules name.
struct CheckInput {
  std::vector<uciSection> sections;
  Model m;
  std::map<std::string, RulesetFacts> rulesets;
  bool readable = false;  // the export was read and parsed
};

// Text of another program or file as one line of a message: its lines
// trimmed and joined by "; ", at most `max` bytes.
std::string checkOneLine(std::string_view text, size_t max = 400);
// A Unix time in UTC in a strftime form ("%Y-%m-%d").
std::string checkUtc(int64_t t, const char* form);

// The facts of every ruleset that a rule names.
std::map<std::string, RulesetFacts> checkRulesets(const Model& m);

// Runs `uci -q export xray` and parses it; a failure is a finding.
CheckInput checkReadConfig(System& sys, Findings& out);

// The families of findings.
// config.cc: references, groups, rules that never match, domains without
// sniffing, names used twice, options nothing reads.
void checkConfiguration(const CheckInput& in, Findings& out);
// caches.cc: each enabled subscription's cache and usage, and a proxy to
// fetch through.
void checkSubscriptions(System& sys, const CheckInput& in, const SocketTable& sockets, Findings& out);
// live.cc: the core, the interception, the data files, port 53, other
// transparent proxies, the kernel and the clock. The core's own programs
// (its version, `xray -test`) run under `core`, which may allow them more
// time than `sys` allows the others. `buildEpoch` is the program's build
// time (Unix seconds).
void checkLive(System& sys, System& core, const CheckInput& in, const SocketTable& sockets,
               int64_t buildEpoch, Findings& out);

// Rules that an earlier rule leaves no traffic for (shadow.cc).
void checkShadowedRules(const Model& m, const std::map<std::string, RulesetFacts>& rulesets, Findings& out);

// The rule's destinations all come from rulesets that give none: the
// generator leaves it out of the routing, since without a destination it
// would take every one.
bool checkNoDestination(const Rule& r, const std::map<std::string, RulesetFacts>& rulesets);

// Every family, programs under a budget of time.
std::vector<Finding> RunCheck(System& sys, int64_t buildEpoch);

// The findings errors first, then warnings, then info, each in the order
// found: one line each ("warning  group \"hk\": no usable member; ..."),
// then a summary line.
std::string checkText(const std::vector<Finding>& findings);
// The same order as a JSON array of {"level", "code", "where", "message"}.
std::string checkJSON(const std::vector<Finding>& findings);
// 1 when there is an error, else 0.
int checkStatus(const std::vector<Finding>& findings);

}  // namespace tovrask
