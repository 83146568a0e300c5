#pragma once

#include <string>
#include <vector>

namespace tovrask {

inline constexpr const char* kVersion = "0.1.0";

// Dispatches args[0] to its command; returns the exit status.
int run(const std::vector<std::string>& args);

// Writes the usage text to standard error.
void usage();

}  // namespace tovrask
