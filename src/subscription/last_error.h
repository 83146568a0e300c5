// The outcome of each subscription's last update attempt, kept where a
// later command can read it without wearing flash: a failed fetch or an
// unreadable body leaves /var/run/xray/sub-errors/NAME (its time and
// message, as {"time": T, "message": M}); a successful update removes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/system.h"

namespace tovrask {

struct SubLastError {
  int64_t Time = 0;  // Unix seconds
  std::string Message;

  bool operator==(const SubLastError&) const = default;
};

// /var/run/xray/sub-errors/NAME
std::string subErrorPath(const std::string& name);

// The failure of the last attempt; nullopt when it succeeded, none was
// recorded since boot, or the file cannot be read as one.
std::optional<SubLastError> subLastError(System& sys, const std::string& name);

// Records a failed attempt (atomically), or clears the record.
Status subRecordError(System& sys, const std::string& name, const SubLastError& e);
Status subClearError(System& sys, const std::string& name);

}  // namespace tovrask
