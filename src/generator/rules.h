// Routing rules, the kill switch and ruleset expansion: the free helpers.
// The builder steps (buildRoutingRules, resolveTarget, expandRuleset, ...)
// are methods of `builder` in builder.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/model.h"
#include "platform/error.h"

namespace tovrask {

// The global kill switch is open only for "open" (trimmed, lower-cased);
// every other value, the empty text included, keeps it closed.
bool genGlobalClosed(const Globals& g);

// "open" or "closed": the rule's own Kill when it says one of them,
// otherwise the global switch.
std::string genEffectiveKill(const Rule& r, const Globals& g);

// The "network" value of a rule: lower-cased and trimmed; empty when the
// protocol is empty or names both tcp and udp (no condition needed).
std::string normalizeProto(std::string_view proto);

// Entries trimmed, empty ones dropped; no validation.
StringList cidrsOnly(const StringList& list);

// Non-empty lines of a list file that do not begin with "#", trimmed, in
// order. A missing or unreadable file gives an empty list; reading stops at
// a line longer than 4 MiB, keeping the lines before it.
StringList genLoadListFile(const std::string& path);
// The same lines handed to `line` one by one, as views of the file's text
// (no string per line); false when the file cannot be read.
bool genForEachListLine(const std::string& path, const std::function<void(std::string_view)>& line);

// Whether the ruleset `rs` gives any entry: inline, or a line of its list
// file (scanned only up to the first one).
bool genRulesetGivesAny(const Ruleset& rs);

// A rule as messages name it: its name, or "order-N" when the name is
// blank (as its counter is named).
std::string genRuleLabel(const Rule& r);

// A target, chain hop or egress that names nothing, or is of no known kind.
// Such a reference used to become "direct" without a word (or a tag that
// only `xray -test` refused, naming no rule): with the kill switch closed
// that is traffic leaving unprotected.
struct TargetProblem {
  enum class Kind {
    UnknownKind,   // "nod:n1": no kind of target or hop is called that
    NamesNothing,  // "group:x" with no group x; "node:n" without a share link
    NoEgress,      // a rule's egress names no egress
    NoTarget,      // a proxy egress without a target
    NotAHop,       // "block" or "chain:" as a chain hop
    NoRuleset,     // a rule's dst_ruleset names no ruleset
  };
  Kind kind = Kind::UnknownKind;
  std::string where;    // rule "NAME", chain "NAME", egress "NAME"
  std::string message;  // unknown target "nod:n1", target "group:x": no such group, ...
  // The generated document would route through it: a target of an enabled
  // rule without an egress, an egress an enabled rule names, or a chain hop
  // (every chain is generated). Other problems (a disabled rule, a target
  // an egress overrides, an egress nothing names) change no document.
  bool inUse = false;
  // Why it is not: "the rule is disabled", "its egress decides", "no
  // enabled rule names it".
  std::string idle;

  std::string text() const { return where + ": " + message; }
};

// Every problem of the Model's references, rules first (in Model order),
// then proxy egresses, then chain hops. A node target names a node of that
// name with a share link (configured or cached, enabled or not, stale or
// not: what the generator routes through); a group or chain target a
// record of that name.
std::vector<TargetProblem> genTargetProblems(const Model& m);

// The first problem in use, as the error that generation, test, apply and
// explain refuse the Model with.
Status genCheckTargets(const Model& m);

// The entries of the ruleset `name` of `m`, as a rule that names it gets
// them: (domains, CIDRs); both empty for an unknown name.
std::pair<StringList, StringList> genExpandRuleset(const Model& m, const std::string& name);

}  // namespace tovrask
