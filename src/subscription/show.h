// `sub show [NAME]`: what the router knows of each subscription, as JSON,
// from the configuration, the cache files and the record of the last
// failed attempt; nothing is fetched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/system.h"

namespace tovrask {

// A JSON array, one record per subscription in configuration order (only
// NAME's when given), each with these keys in this order: "name",
// "enabled", "url" (secrets masked: maskSubURL), "fetch_via", "updated"
// (0: never), "format" (null: not known), "nodes" (current), "stale",
// "skipped" (reason -> count), "ignored", "usage" (the usage record or
// null), "last_error" and "last_error_at" (the failure of the last attempt,
// or null), and "cache_error" only when the cache file is there but cannot
// be read ("unreadable: ..."). Errors: the configuration's, or
// "subscription %q not found".
Result<std::string> SubShowJSON(System& sys, const std::optional<std::string>& wanted);

// `url` with its user info and the values of the query keys token, key,
// password, auth, uuid and sub (in any letter case) replaced by "xxxxx".
std::string maskSubURL(std::string_view url);

}  // namespace tovrask
