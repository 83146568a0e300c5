// The self-test: built-in share links through the parser and the link-only
// builder, and the document through the JSON writer and reader.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace tovrask {

struct SelftestCheck {
  std::string Name;
  bool OK = false;
  std::string Err;  // left out of the report when empty
};

using SelftestFixtures = std::vector<std::pair<std::string, std::string>>;  // (name, link)
using SelftestBuild = std::function<Result<Json>(const std::vector<std::string>&)>;

// The built-in fixtures: one link per scheme and transport family.
const SelftestFixtures& selftestLinks();

// The link-only builder's document (BuildConfigFromLinks).
Result<Json> selftestDocument(const std::vector<std::string>& links);

// Runs the checks over `fixtures`, building with `build`. A fixture whose
// outbound the core would refuse fails its parse check.
std::vector<SelftestCheck> selftestChecks(const SelftestFixtures& fixtures, const SelftestBuild& build);

// The report: a JSON list of {"name", "ok", "err"} with two-space indentation.
std::string selftestReport(const std::vector<SelftestCheck>& checks);

}  // namespace tovrask
