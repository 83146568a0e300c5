// The shared output routines of every command. Standard output carries only
// results; everything else goes to standard error.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tovrask {

// Writes "error: " + message and a newline to standard error; returns 1.
int fail(const Error& e);

// 0 when `st` holds no error, otherwise fail(error).
int errWrap(const Status& st);

// With an error: fail(error). Otherwise writes `b` and a newline to standard
// output and returns 0.
int emit(const Result<std::string>& b);

void writeStdout(std::string_view s);
void writeStderr(std::string_view s);

}  // namespace tovrask
