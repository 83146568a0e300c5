// Errors are values: every fallible operation returns Result<T>, whose error
// carries the message exactly as the command line prints it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tovrask {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> err(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// Adds a fixed prefix to an error's text ("uci export xray: " + inner).
inline std::unexpected<Error> wrap(const std::string& prefix, const Error& inner) {
  return err(prefix + inner.message);
}

}  // namespace tovrask
