// The codes of the core's geosite and geoip data files ("geosite:cn",
// "geoip:private"). The core has no command that lists them, so the file is
// walked directly: a protocol-buffer message of one repeated field (1) of
// entries, each an embedded message whose first field (1) is the code text.
// Written by hand: only the code of each entry is wanted, over a file of
// megabytes read a buffer at a time, and no protocol-buffer library is on
// the router; the walk is bounded in code length and entry count.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/system.h"

namespace tovrask {

struct GeoCodes {
  std::set<std::string> codes;  // upper-cased, as the core compares them
  size_t entries = 0;
  // Empty when the file was walked to its end; otherwise why not, in words:
  // "open ...: no such file or directory", "truncated after 12 entries",
  // "not a data file".
  std::string problem;
  bool missing = false;  // the file does not exist
};

inline constexpr size_t kGeoMaxCode = 256;
inline constexpr size_t kGeoMaxEntries = 1'000'000;

GeoCodes geoReadCodes(System& sys, const std::string& path);

}  // namespace tovrask
