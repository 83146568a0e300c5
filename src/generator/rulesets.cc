// Named rulesets: inline entries plus, for file rulesets, the lines of a
// list file, read anew on every expansion.
#include <algorithm>

#include "generator/builder.h"
#include "generator/rules.h"
#include "platform/files.h"
#include "platform/text.h"

namespace tovrask {

namespace {

// Lines longer than this end the reading: the file is not a list file.
constexpr size_t kMaxListLine = 4u << 20;

}  // namespace

StringList genLoadListFile(const std::string& path) {
  StringList out;
  auto data = readFile(path);
  if (!data) return out;
  std::string_view rest(*data);
  out.reserve(static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxListLine) break;
    line = trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

std::pair<StringList, StringList> builder::expandRuleset(const std::string& name) const {
  for (const auto& rs : m.Rulesets) {
    if (rs.Name != name) continue;
    StringList entries;
    if (rs.Source == "file" && !rs.Path.empty()) {
      StringList lines = genLoadListFile(rs.Path);
      entries.reserve(rs.Entries.size() + lines.size());
      entries.insert(entries.end(), rs.Entries.begin(), rs.Entries.end());
      entries.insert(entries.end(), std::make_move_iterator(lines.begin()),
                     std::make_move_iterator(lines.end()));
    } else {
      entries = rs.Entries;
    }
    if (rs.Type == "ipcidr") return {StringList{}, std::move(entries)};
    return {std::move(entries), StringList{}};
  }
  return {};
}

}  // namespace tovrask
