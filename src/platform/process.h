// Running external programs: argument vectors only, never a shell string.
#pragma once

#include <string>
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
};

// Full path of `name` on PATH (or `name` itself when it holds a "/" and is
// executable); empty when not found.
std::string lookPath(const std::string& name);

// Runs and waits; standard input, output and error are /dev/null.
RunResult runWait(const Argv& argv);

// Runs and waits with standard output captured; standard error is discarded.
RunResult runOutput(const Argv& argv);

// Runs and waits with standard output and standard error captured together,
// in the order produced.
RunResult runCombined(const Argv& argv);

// Starts the program in a new session without waiting for it. It inherits no
// descriptors of ours: its standard streams are /dev/null, so a caller that
// captures our output is not held up by it.
Status startDetached(const Argv& argv);

}  // namespace tovrask
