// Writing, validating and reloading the xray configuration.
#pragma once

#include <string>
#include <string_view>

#include "generator/generator.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/system.h"

namespace tovrask {

// ReadUCI + cached subscription nodes + BuildConfig: the document and the
// nodes it leaves out.
Result<GenConfig> GenerateConfig(System& sys);

// Serialises `cfg` (two-space indentation) to `path` atomically.
Status writeJSON(System& sys, const std::string& path, const Json& cfg);

// Whether `path` holds exactly what writeJSON would write for `cfg`.
bool sameJSONAsFile(System& sys, const std::string& path, const Json& cfg);

// Validates the document with `xray -test` on a private temporary copy.
Status TestConfig(System& sys, const Json& cfg);

// Asks the service manager to reload xray.
Status reloadXray(System& sys);

// The directory that holds the validation copy: TMPDIR (or /tmp), cleaned
// lexically, so "/var/tmp/" gives "/var/tmp".
std::string testConfigDir();

}  // namespace tovrask
