// Named rulesets: inline entries plus, for file rulesets, the lines of a
// list file, read anew on every expansion.
#include <algorithm>
#include <functional>

#include "generator/builder.h"
#include "generator/rules.h"
#include "platform/files.h"
#include "platform/text.h"

namespace tovrask {

namespace {

// Lines longer than this end the reading: the file is not a list file.
constexpr size_t kMaxListLine = 4u << 20;

bool visibleASCII(char c) { return c > ' ' && c < 0x7f; }

// Calls `entry` with each list line that counts, until it returns false.
template <class F>
void eachListLine(const std::string& data, F entry) {
  std::string_view rest(data);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxListLine) break;
    // trimSpace decodes UTF-8 at both ends; a line that begins and ends with
    // a visible ASCII character (nearly every list line) has nothing to trim.
    // About 17M of the 82M instructions of the seven expansions on bench/gen.
    if (line.empty() || !visibleASCII(line.front()) || !visibleASCII(line.back())) line = trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (!entry(line)) return;
  }
}

}  // namespace

bool genForEachListLine(const std::string& path, const std::function<void(std::string_view)>& line) {
  auto data = readRegularFile(path);
  if (!data) return false;
  eachListLine(*data, [&line](std::string_view l) {
    line(l);
    return true;
  });
  return true;
}

StringList genLoadListFile(const std::string& path) {
  StringList out;
  auto data = readRegularFile(path);
  if (!data) return out;
  out.reserve(static_cast<size_t>(std::count(data->begin(), data->end(), '\n')) + 1);
  eachListLine(*data, [&out](std::string_view line) {
    out.emplace_back(line);
    return true;
  });
  return out;
}

bool genRulesetGivesAny(const Ruleset& rs) {
  if (!rs.Entries.empty()) return true;
  if (rs.Source.value() != RulesetSource::File || rs.Path.empty()) return false;
  auto data = readRegularFile(rs.Path);
  bool any = false;
  if (data) eachListLine(*data, [&any](std::string_view) { return !(any = true); });
  return any;
}

std::pair<StringList, StringList> genExpandRuleset(const Model& m, const std::string& name) {
  return builder(m).expandRuleset(name);
}

void builder::forEachRulesetEntry(const std::string& name, bool& cidrs,
                                  const std::function<void(std::string_view)>& entry) const {
  for (const auto& rs : m.Rulesets) {
    if (rs.Name != name) continue;
    cidrs = rs.Type.value() == RulesetType::IPCIDR;
    for (const auto& e : rs.Entries) entry(e);
    if (rs.Source.value() == RulesetSource::File && !rs.Path.empty()) genForEachListLine(rs.Path, entry);
    return;
  }
}

std::pair<StringList, StringList> builder::expandRuleset(const std::string& name) const {
  for (const auto& rs : m.Rulesets) {
    if (rs.Name != name) continue;
    StringList entries;
    if (rs.Source.value() == RulesetSource::File && !rs.Path.empty()) {
      // Read again for every rule that names the ruleset: keeping the files
      // for the whole generation (bench/gen names two of five twice) saved
      // 20M instructions but held 3.4 MiB more, 870 more page faults,
      // which at about 12 us each on the bench machine cost more than the reads.
      StringList lines = genLoadListFile(rs.Path);
      entries.reserve(rs.Entries.size() + lines.size());
      entries.insert(entries.end(), rs.Entries.begin(), rs.Entries.end());
      entries.insert(entries.end(), std::make_move_iterator(lines.begin()),
                     std::make_move_iterator(lines.end()));
    } else {
      entries = rs.Entries;
    }
    if (rs.Type.value() == RulesetType::IPCIDR) return {StringList{}, std::move(entries)};
    return {std::move(entries), StringList{}};
  }
  return {};
}

}  // namespace tovrask
