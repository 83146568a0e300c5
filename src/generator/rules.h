// Routing rules, the kill switch and ruleset expansion: the free helpers.
// The builder steps (buildRoutingRules, resolveTarget, expandRuleset, ...)
// are methods of `builder` in builder.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "model/model.h"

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

// The entries of the ruleset `name` of `m`, as a rule that names it gets
// them: (domains, CIDRs); both empty for an unknown name.
std::pair<StringList, StringList> genExpandRuleset(const Model& m, const std::string& name);

}  // namespace tovrask
