// Rules that can never match: an earlier rule takes every connection they
// would. The core takes the first rule whose conditions all hold, so a
// later rule is shadowed when each condition of the earlier one follows
// from the later one's. Conservative: a condition follows only from the same
// entries (or, for addresses, narrower networks of the same family); what
// could be covered in subtler ways (a domain inside a ruleset, two port
// ranges that together cover a third) is not reported.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "check/check.h"
#include "generator/egress.h"
#include "generator/rules.h"
#include "platform/text.h"

namespace tovrask {

namespace {

struct Net {
  std::array<unsigned char, 16> b{};
  size_t len = 0;  // 4 or 16
  int bits = 0;
};

// An address ("10.1.2.3": all its bits) or a network ("10.0.0.0/8").
std::optional<Net> parseNet(std::string_view s) {
  size_t slash = s.find('/');
  std::string addr(s.substr(0, slash));
  Net n;
  if (::inet_pton(AF_INET, addr.c_str(), n.b.data()) == 1) {
    n.len = 4;
  } else if (::inet_pton(AF_INET6, addr.c_str(), n.b.data()) == 1) {
    n.len = 16;
  } else {
    return std::nullopt;
  }
  n.bits = static_cast<int>(n.len * 8);
  if (slash != std::string_view::npos) {
    std::string_view p = s.substr(slash + 1);
    int bits = -1;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), bits);
    if (ec != std::errc() || end != p.data() + p.size() || bits < 0 || bits > n.bits) return std::nullopt;
    n.bits = bits;
  }
  return n;
}

// Network `outer` holds all of `inner`.
bool holds(const Net& outer, const Net& inner) {
  if (outer.len != inner.len || outer.bits > inner.bits) return false;
  int bits = outer.bits;
  for (size_t i = 0; i < outer.len && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((outer.b[i] & mask) != (inner.b[i] & mask)) return false;
  }
  return true;
}

// A list of entries as a set: texts, sorted, and those that are networks.
struct EntrySet {
  std::vector<std::string> texts;
  std::vector<Net> nets;

  void add(std::string t, bool networks) {
    if (networks) {
      if (auto n = parseNet(t)) nets.push_back(*n);
    }
    texts.push_back(std::move(t));
  }
  void seal() {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  }
  bool empty() const { return texts.empty(); }
  bool covers(const std::string& t, bool networks) const {
    if (std::binary_search(texts.begin(), texts.end(), t)) return true;
    if (!networks) return false;
    auto n = parseNet(t);
    if (!n) return false;
    return std::any_of(nets.begin(), nets.end(), [&](const Net& o) { return holds(o, *n); });
  }
  // Every entry of `inner` is covered.
  bool coversAll(const EntrySet& inner, bool networks) const {
    if (!networks) return std::includes(texts.begin(), texts.end(), inner.texts.begin(), inner.texts.end());
    return std::all_of(inner.texts.begin(), inner.texts.end(),
                       [&](const auto& t) { return covers(t, true); });
  }
};

// Port ranges as the core reads "443", "1000-2000", "80,443".
std::optional<std::vector<std::pair<int, int>>> parsePorts(std::string_view s) {
  std::vector<std::pair<int, int>> out;
  for (const auto& piece : split(s, ",")) {
    std::string_view p = trimSpace(piece);
    size_t dash = p.find('-');
    auto num = [](std::string_view d) -> std::optional<int> {
      d = trimSpace(d);
      int v = -1;
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
      if (d.empty() || ec != std::errc() || end != d.data() + d.size() || v < 0 || v > 65535)
        return std::nullopt;
      return v;
    };
    auto lo = num(p.substr(0, dash));
    auto hi = dash == std::string_view::npos ? lo : num(p.substr(dash + 1));
    if (!lo || !hi || *lo > *hi) return std::nullopt;
    out.emplace_back(*lo, *hi);
  }
  return out;
}

// A rule's conditions as sets. A set left empty is no condition.
struct Shape {
  const Rule* rule = nullptr;
  EntrySet src;
  std::vector<std::string> protos;  // empty: any
  std::string port;                 // empty: any
  std::optional<std::vector<std::pair<int, int>>> ports;
  EntrySet domains;  // entries, and "ruleset NAME" for each ruleset that gives domains
  EntrySet ips;
};

Shape shapeOf(const Rule& r, const std::map<std::string, RulesetFacts>& rulesets) {
  Shape s;
  s.rule = &r;
  for (const auto& e : r.Src) {
    std::string_view t = trimSpace(e);
    if (!t.empty()) s.src.add(std::string(t), true);
  }
  s.src.seal();
  if (std::string p = normalizeProto(r.Proto); !p.empty()) {
    for (const auto& piece : split(p, ",")) s.protos.emplace_back(trimSpace(piece));
    std::sort(s.protos.begin(), s.protos.end());
  }
  s.port = r.DstPort;
  if (!s.port.empty()) s.ports = parsePorts(s.port);
  // As the generator writes them: domains as written, addresses trimmed.
  for (const auto& d : r.DstDomain) s.domains.add(d, false);
  for (const auto& e : cidrsOnly(r.DstIP)) s.ips.add(e, true);
  for (const auto& name : r.DstRuleset) {
    auto it = rulesets.find(name);
    if (it == rulesets.end()) continue;
    // A ruleset that gives nothing adds no condition.
    if (it->second.domains > 0) s.domains.add("\x01ruleset " + name, false);
    if (it->second.ips > 0) s.ips.add("\x01ruleset " + name, false);
  }
  s.domains.seal();
  s.ips.seal();
  return s;
}

bool portsCover(const Shape& outer, const Shape& inner) {
  if (outer.port.empty()) return true;
  if (inner.port.empty() || !outer.ports || !inner.ports)
    return outer.port == inner.port && !inner.port.empty();
  for (const auto& [lo, hi] : *inner.ports) {
    bool in = std::any_of(outer.ports->begin(), outer.ports->end(),
                          [&](const auto& o) { return o.first <= lo && hi <= o.second; });
    if (!in) return false;
  }
  return true;
}

// Every connection that `inner` matches, `outer` matches too.
bool covers(const Shape& outer, const Shape& inner) {
  if (!outer.src.empty() && (inner.src.empty() || !outer.src.coversAll(inner.src, true))) return false;
  if (!outer.protos.empty() &&
      (inner.protos.empty() ||
       !std::includes(outer.protos.begin(), outer.protos.end(), inner.protos.begin(), inner.protos.end()))) {
    return false;
  }
  if (!portsCover(outer, inner)) return false;
  if (!outer.domains.empty() && (inner.domains.empty() || !outer.domains.coversAll(inner.domains, false)))
    return false;
  if (!outer.ips.empty() && (inner.ips.empty() || !outer.ips.coversAll(inner.ips, true))) return false;
  return true;
}

}  // namespace

bool checkNoDestination(const Rule& r, const std::map<std::string, RulesetFacts>& rulesets) {
  if (r.DstRuleset.empty() || !r.DstDomain.empty() || !cidrsOnly(r.DstIP).empty()) return false;
  return std::none_of(r.DstRuleset.begin(), r.DstRuleset.end(), [&](const std::string& name) {
    auto it = rulesets.find(name);
    return it != rulesets.end() && it->second.domains + it->second.ips > 0;
  });
}

void checkShadowedRules(const Model& m, const std::map<std::string, RulesetFacts>& rulesets, Findings& out) {
  std::vector<const Rule*> order;
  for (const auto& r : m.Rules) {
    // As generated: a rule left without destinations is not there.
    if (r.Enabled && r.Invalid.empty() && !checkNoDestination(r, rulesets)) order.push_back(&r);
  }
  // The order the generator writes them in.
  std::stable_sort(order.begin(), order.end(),
                   [](const Rule* a, const Rule* b) { return a->Order < b->Order; });
  std::vector<Shape> shapes;
  shapes.reserve(order.size());
  for (const Rule* r : order) shapes.push_back(shapeOf(*r, rulesets));
  for (size_t j = 1; j < shapes.size(); ++j) {
    for (size_t i = 0; i < j; ++i) {
      if (!covers(shapes[i], shapes[j])) continue;
      out.add(
          Level::Warning, "shadowed-rule", "rule " + quote(genRuleLabel(*shapes[j].rule)),
          "never matches: rule " + quote(genRuleLabel(*shapes[i].rule)) + " before it takes all its traffic");
      break;
    }
  }
}

}  // namespace tovrask
