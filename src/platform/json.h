// The one JSON writer and reader of the program.
//
// Documents are nlohmann::json (objects keep keys in a std::map, so they are
// written in ascending byte order); records that must keep field order are
// nlohmann::ordered_json. Output: two-space indentation or compact, "": " after
// keys, {} and [] for empty containers, null for a value never filled, no
// trailing newline, <, > and & inside strings as \u003c, \u003e, \u0026, and
// invalid UTF-8 replaced by U+FFFD instead of failing.
#pragma once

#include <functional>
#include <span>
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

// A member of an object that is written from parts (JsonListWriter): its
// value as a tree, or as the text jsonDump gave for it in the document's
// style, which is indented to wherever the member stands.
struct JsonMember {
  std::string_view key;
  const Json* value = nullptr;  // null: `text` holds the value
  std::string_view text;
};

// Takes the elements of a spliced list (JsonSplice) as they are generated.
class JsonListWriter {
 public:
  virtual void element(const Json& v) = 0;
  // An object made of `members`, written in ascending byte order of their
  // keys (as every object of a document is) whatever the order given.
  virtual void element(std::span<JsonMember> members) = 0;

 protected:
  ~JsonListWriter() = default;
};

// A value of a document written by a function instead of from the tree: a
// list too large to hold as a tree is generated while it is written. `at`
// is the value's place in the tree (a null there, by address); a function
// that gives no element writes null, as a list never filled is written.
struct JsonSplice {
  const Json* at;
  std::function<void(JsonListWriter&)> write;
};

std::string jsonDump(const Json& v, JsonStyle style = JsonStyle::Indented,
                     std::span<const JsonSplice> splices = {});
std::string jsonDump(const OrderedJson& v, JsonStyle style = JsonStyle::Indented);

// Appends the text jsonDump gives for the string `s`: records written field
// by field need no tree per value.
void jsonAppendString(std::string& out, std::string_view s);

// Streams the same text as jsonDump, followed by `trailer`, to a descriptor
// through a fixed buffer: a large document is never held as one string.
// Returns the errno of the first failed write, 0 when all was written.
int jsonWriteFd(int fd, const Json& v, JsonStyle style, std::string_view trailer = {},
                std::span<const JsonSplice> splices = {});

// Whether the file at `path` holds exactly the text jsonDump would give,
// compared as it is produced; false when the file cannot be read.
bool jsonSameAsFile(const Json& v, JsonStyle style, const std::string& path,
                    std::span<const JsonSplice> splices = {});
// The same over a descriptor open for reading at its start (not closed).
bool jsonSameAsFd(const Json& v, JsonStyle style, int fd, std::span<const JsonSplice> splices = {});

// Arrays and objects nested deeper than this are refused by jsonParse
// ("nesting deeper than 512 levels"): the program's own documents and the
// replies it reads nest a few levels.
inline constexpr size_t kMaxJsonDepth = 512;

// Whether `text` nests arrays and objects deeper than kMaxJsonDepth, as
// jsonParse checks before it reads (brackets inside strings do not count;
// text that is not JSON at all is left to the reader to refuse).
bool jsonNestsTooDeep(std::string_view text);

// Parses JSON text; the error carries the reader's message.
Result<Json> jsonParse(std::string_view text);
Result<OrderedJson> jsonParseOrdered(std::string_view text);

}  // namespace tovrask
