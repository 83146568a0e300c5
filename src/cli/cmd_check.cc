// Handler of "check [--json]": the configuration doctor's findings.
#include "check/check.h"
#include "cli/commands.h"
#include "cli/output.h"

namespace tovrask {

namespace {

// The time the program was built (CMake sets it; SOURCE_DATE_EPOCH when
// given): a clock before it is certainly wrong.
constexpr int64_t kBuildEpoch = TOVRASK_BUILD_EPOCH;

}  // namespace

// Further arguments are ignored; exit status 1 when a finding is an error.
int cmdCheck(const Args& args) {
  bool json = false;
  for (const auto& a : args) json = json || a == "--json";
  RealSystem sys;
  auto findings = RunCheck(sys, kBuildEpoch);
  writeStdout(json ? checkJSON(findings) + "\n" : checkText(findings));
  return checkStatus(findings);
}

}  // namespace tovrask
