// The UCI export reader and the mapping of its sections onto the Model.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/model.h"
#include "platform/error.h"
#include "platform/system.h"

namespace tovrask {

// One section of a UCI export.
struct uciSection {
  std::string Type;
  std::string Name;
  std::map<std::string, std::string> Options;
  std::map<std::string, std::vector<std::string>> Lists;

  std::string opt(const std::string& name) const;
  std::string optOr(const std::string& name, const std::string& def) const;
  bool optBool(const std::string& name, bool def) const;
  std::vector<std::string> list(const std::string& name) const;
};

// Lines longer than this (line feed included) stop the reader.
inline constexpr size_t kMaxUCILine = 4 * 1024 * 1024;

// Parses export text. On the line-length error the sections completed before
// the long line (not the one still open) are returned with the error in
// `error`; on a structural error there are no sections. Callers act on the
// error alone.
struct ParsedSections {
  std::vector<uciSection> sections;
  std::string error;  // empty when the text parsed
};
ParsedSections parseSections(std::string_view text);

std::pair<std::string, std::string> cutWord(std::string_view s);
std::pair<std::string, std::string> parseConfigLine(std::string_view rest);
std::string unquote(std::string_view s);

Result<Model> ParseUCIExport(std::string_view text);

// Whether the mapping reads sections of `type`, and the option or list
// `option` of such a section (in either form).
bool uciSectionTypeMapped(std::string_view type);
bool uciOptionMapped(std::string_view type, std::string_view option);
void applyGlobals(Globals& g, const uciSection& s);

// Runs `uci -q export xray` and maps the output.
Result<Model> ReadUCI(System& sys);

}  // namespace tovrask
