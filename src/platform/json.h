// The one JSON writer and reader of the program.
//
// Documents are nlohmann::json (objects keep keys in a std::map, so they are
// written in ascending byte order); records that must keep field order are
// nlohmann::ordered_json. Output: two-space indentation or compact, "": " after
// keys, {} and [] for empty containers, null for a value never filled, no
// trailing newline, <, > and & inside strings as \u003c, \u003e, \u0026, and
// invalid UTF-8 replaced by U+FFFD instead of failing.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

// The members of the two JSON types are compiled and optimised once, in
// json_instances.cc, instead of again in every file that uses them: about a
// fifth of the compile time of such a file.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace tovrask {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class JsonStyle { Indented, Compact };

std::string jsonDump(const Json& v, JsonStyle style = JsonStyle::Indented);
std::string jsonDump(const OrderedJson& v, JsonStyle style = JsonStyle::Indented);

// Streams the same text as jsonDump, followed by `trailer`, to a descriptor
// through a fixed buffer: a large document is never held as one string.
// Returns the errno of the first failed write, 0 when all was written.
int jsonWriteFd(int fd, const Json& v, JsonStyle style, std::string_view trailer = {});

// Whether the file at `path` holds exactly the text jsonDump would give,
// compared as it is produced; false when the file cannot be read.
bool jsonSameAsFile(const Json& v, JsonStyle style, const std::string& path);

// Arrays and objects nested deeper than this are refused by jsonParse
// ("nesting deeper than 512 levels"): the program's own documents and the
// replies it reads nest a few levels.
inline constexpr size_t kMaxJsonDepth = 512;

// Parses JSON text; the error carries the reader's message.
Result<Json> jsonParse(std::string_view text);
Result<OrderedJson> jsonParseOrdered(std::string_view text);

}  // namespace tovrask
