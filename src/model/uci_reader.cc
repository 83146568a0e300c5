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
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    // The export writes a quote inside a single-quoted value as '\'' (close,
    // escaped quote, reopen): that sequence stands for one quote.
    std::string out;
    std::string_view in = s.substr(1, s.size() - 2);
    while (!in.empty()) {
      size_t at = in.find("'\\''");
      out += in.substr(0, at);
      if (at == std::string_view::npos) break;
      out += '\'';
      in.remove_prefix(at + 4);
    }
    return out;
  }
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

namespace {

// Where a value that starts with a single quote at `start` ends: the end of
// the line that holds its closing quote, read the way the shell-like export
// syntax is (quoted runs, and backslash escapes between them). A value whose
// quote is not closed on its own line continues across line feeds, as `uci`
// itself reads it. npos when the quote is never closed.
size_t quotedValueEnd(std::string_view text, size_t start) {
  bool inQuote = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (inQuote) {
      if (c == '\'') inQuote = false;
    } else if (c == '\n') {
      return i;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
      ++i;
    } else if (c == '\'') {
      inQuote = true;
    }
  }
  return inQuote ? std::string_view::npos : text.size();
}

}  // namespace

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
        return ParsedSections{{}, "line " + std::to_string(lineNo) + ": " + keyword + " outside config"};
      }
      auto [name, raw] = cutWord(rest);
      if (raw.starts_with('\'')) {
        // `raw` is the end of the trimmed line: find where it starts in `text`.
        size_t rawStart = static_cast<size_t>(line.data() + line.size() - text.data()) - raw.size();
        size_t lineEnd = pos == text.size() && text.back() != '\n' ? text.size() : pos - 1;
        size_t valueEnd = quotedValueEnd(text, rawStart);
        if (valueEnd != std::string_view::npos && valueEnd > lineEnd) {
          for (size_t p = lineEnd; p < valueEnd;) {
            size_t next = text.find('\n', p + 1);
            if (next == std::string_view::npos) next = text.size();
            if (next - p - 1 >= kMaxUCILine) {
              out.error = "token too long";
              return out;
            }
            ++lineNo;
            p = next;
          }
          raw = std::string(trimSpace(text.substr(rawStart, valueEnd - rawStart)));
          pos = valueEnd == text.size() ? text.size() : valueEnd + 1;
        }
      }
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
