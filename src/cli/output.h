// The shared output routines of every command. Standard output carries only
// results; everything else goes to standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tovrask {

// Writes "error: " + message and a newline to standard error; returns 1.
int fail(const Error& e);

// Writes "warning: " + line and a newline to standard error for each line.
void warn(const std::vector<std::string>& lines);

// 0 when `st` holds no error, otherwise fail(error).
int errWrap(const Status& st);

// With an error: fail(error). Otherwise writes `b` and a newline to standard
// output and returns 0.
int emit(const Result<std::string>& b);

void writeStdout(std::string_view s);
void writeStderr(std::string_view s);

}  // namespace tovrask
