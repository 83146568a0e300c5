// Running external programs: argument vectors only, never a shell string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tovrask {

using Argv = std::vector<std::string>;

// The outcome of a finished program. `failure` is empty when it ran and exited
// with status 0; otherwise it describes why not ("exit status 2", or why it
// could not start) so that callers can form "nft -f failed: %v\n%s".
struct RunResult {
  std::string output;
  std::string failure;
  bool ok() const { return failure.empty(); }
  // The message of a failed run: "PREFIX: FAILURE\nOUTPUT" ("nft -f failed:
  // exit status 1\n<nft's complaint>").
  Error error(std::string_view prefix) const;
};

// What a runner keeps of the program's output.
enum class Capture { None, Stdout, Combined };

// Full path of `name` on PATH (or `name` itself when it holds a "/" and is
// executable); empty when not found.
std::string lookPath(const std::string& name);

// Every program gets a bounded wait: a hung `nft` or `xray` must not hold the
// state lock, and with it the rollback timer, forever. The slow limit covers
// `xray -test` and the service reload on a slow router; reports poll and use
// their own, shorter one.
inline constexpr int kProgramTimeout = 30;
inline constexpr int kSlowProgramTimeout = 120;

// The limit actually applied for a requested one: tests shorten every limit
// through TOVRASK_TEST_TIMEOUT (seconds), read only here.
int effectiveTimeout(int seconds);

// Each runner starts the program in a process group of its own. When it is
// still running after `timeoutSec`, the whole group is killed and `failure`
// reads "timed out after N s (killed)".

// Runs and waits; standard input is /dev/null, standard output and error are
// captured as `capture` says (what is not captured goes to /dev/null).
RunResult runProgram(const Argv& argv, Capture capture, int timeoutSec = kProgramTimeout);

// Runs and waits; standard input, output and error are /dev/null.
RunResult runWait(const Argv& argv, int timeoutSec = kProgramTimeout);

// Runs and waits with standard output captured; standard error is discarded.
RunResult runOutput(const Argv& argv, int timeoutSec = kProgramTimeout);

// Runs and waits with standard output and standard error captured together,
// in the order produced.
RunResult runCombined(const Argv& argv, int timeoutSec = kProgramTimeout);

// Starts the program in a new session without waiting for it. It inherits no
// descriptors of ours: its standard streams are /dev/null, so a caller that
// captures our output is not held up by it.
Status startDetached(const Argv& argv);

}  // namespace tovrask
