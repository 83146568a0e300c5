// The command table: one row per command word, dispatched by run().
#pragma once

#include <span>
#include <string>
#include <vector>

namespace tovrask {

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  int (*handler)(const Args& args);
};

std::span<const Command> commandTable();

// The value of option `name` in `args` ("--out FILE"): the argument after it,
// last occurrence wins. An option that is the last argument has no value.
// Returns false when the option is not given with a value.
bool optionValue(const Args& args, const std::string& name, std::string& value);

}  // namespace tovrask
