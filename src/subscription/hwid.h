// The device identifier sent as X-Hwid. In the mode "auto" one is generated
// per subscription and kept in /etc/xray/state/NAME.hwid, so that every fetch
// presents the same identifier.
#pragma once

#include <array>
#include <string>

#include "model/model.h"
#include "platform/system.h"

namespace tovrask {

// The identifier for s.HWID: "" (none) for an empty one; the stored or a new
// one for exactly "auto"; any other value unchanged. Problems with the file
// are not errors: without it every fetch sends a fresh identifier.
std::string resolveHWID(System& sys, const Subscription& s);
// The same with the identifier files in `dir` (tests use a private one).
std::string resolveHWIDIn(System& sys, const std::string& dir, const Subscription& s);

// A random version-4 UUID in lower-case hexadecimal, 8-4-4-4-12.
std::string generateHWID(System& sys);

// The UUID form of 16 bytes, with the version and variant bits set.
std::string formatHWID(std::array<unsigned char, 16> b);

}  // namespace tovrask
