// The reader of `uci export` text. Hand-written: the export format is a small
// line grammar with no library of its own.
#include <optional>
#include <tuple>

#include "model/uci.h"
#include "model/values.h"
#include "platform/text.h"

namespace tovrask {

std::string uciSection::opt(const std::string& name) const {
  auto it = Options.find(name);
  return it == Options.end() ? std::string() : it->second;
}

std::string uciSection::optOr(const std::string& name, const std::string& def) const {
  auto it = Options.find(name);
  return it == Options.end() || it->second.empty() ? def : it->second;
}

bool uciSection::optBool(const std::string& name, bool def) const {
  auto it = Options.find(name);
  return it == Options.end() || it->second.empty() ? def : parseBool(it->second);
}

std::vector<std::string> uciSection::list(const std::string& name) const {
  auto it = Lists.find(name);
  return it == Lists.end() ? std::vector<std::string>() : it->second;
}

std::pair<std::string, std::string> cutWord(std::string_view s) {
  s = trimSpace(s);
  size_t sep = s.find_first_of(" \t");
  if (sep == std::string_view::npos) return {std::string(s), ""};
  return {std::string(s.substr(0, sep)), std::string(trimSpace(s.substr(sep + 1)))};
}

std::string unquote(std::string_view s) {
  s = trimSpace(s);
  if (s.size() >= 2 && ((s.front() == '\'' && s.back() == '\'') ||
                        (s.front() == '"' && s.back() == '"'))) {
    s = s.substr(1, s.size() - 2);
  }
  return std::string(s);
}

std::pair<std::string, std::string> parseConfigLine(std::string_view rest) {
  auto [type, remainder] = cutWord(rest);
  return {type, unquote(remainder)};
}

ParsedSections parseSections(std::string_view text) {
  ParsedSections out;
  std::optional<uciSection> cur;
  size_t pos = 0;
  for (int lineNo = 1; pos < text.size(); ++lineNo) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // The line and its line feed must fit into kMaxUCILine bytes; a last line
    // without one is held to the same bound. The section still open is not
    // part of what was read.
    if (end - pos >= kMaxUCILine) {
      out.error = "token too long";
      return out;
    }
    // A carriage return before the line feed is white space and goes with
    // the trimming.
    std::string_view line = trimSpace(text.substr(pos, end - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty() || line.front() == '#' || line.starts_with("package ")) continue;

    auto [keyword, rest] = cutWord(line);
    if (keyword == "config") {
      if (cur) out.sections.push_back(std::move(*cur));
      cur.emplace();
      std::tie(cur->Type, cur->Name) = parseConfigLine(rest);
    } else if (keyword == "option" || keyword == "list") {
      if (!cur) {
        return ParsedSections{{}, "line " + std::to_string(lineNo) + ": " + keyword +
                                      " outside config"};
      }
      auto [name, raw] = cutWord(rest);
      std::string value = unquote(raw);
      if (keyword == "option") {
        cur->Options[name] = std::move(value);
      } else if (!value.empty()) {
        cur->Lists[name].push_back(std::move(value));
      }
    }
  }
  if (cur) out.sections.push_back(std::move(*cur));
  return out;
}

}  // namespace tovrask
