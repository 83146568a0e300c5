/*
 * Builds the names under which the ruleset counts traffic and reads the counts back from nft's
 * JSON replies. A rule or inbound name is reduced to an identifier and given a prefix. Both
 * parsers take one path: parse the text, collect the top-level entries, then read typed fields. A
 * reply whose outer shape is wrong yields an empty map, while a malformed set or counter is
 * skipped and its neighbours still count.
 */
#include "firewall/counters.h"

#include <optional>
#include <vector>

#include "firewall/table.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/text.h"

namespace tovrask {

// Replaces each character outside ASCII letters, digits and underscore by one underscore, stepping
// by whole characters: "tv-1" becomes "tv_1", and a two-byte letter gives one underscore, not two.
std::string nftIdent(const std::string& s) {
  if (s.empty()) return "unnamed";
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int cp = decodeRune(s, i, len);
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
    out += keep ? static_cast<char>(cp) : '_';
    i += len;
  }
  return out;
}

// A blank name falls back to the order, so Order 20 ends up as counter c_rule_order_20. Any other
// name is returned untrimmed.
std::string nftRuleKey(const Rule& r) {
  if (!trimSpace(r.Name).empty()) return r.Name;
  return "order-" + std::to_string(r.Order);
}

std::string nftRuleCounter(const Rule& r) {
  return std::string(kNftRuleCounterPrefix) + nftIdent(nftRuleKey(r));
}

std::string nftInCounter(const Inbound& in) {
  return std::string(kNftInCounterPrefix) + nftIdent(in.Name.empty() ? "lan" : in.Name);
}

namespace {

// Field readers in the manner of a typed decoder: a missing or null key
// leaves the default, a value of another type fails the enclosing entry.
bool readInt(const Json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return true;
  }
  if (it->is_number_integer()) {
    out = static_cast<uint64_t>(it->get<int64_t>());
    return true;
  }
  // Strings, booleans and floating-point numbers end here and leave `out` untouched.
  return false;
}

bool readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Packets may already be set when the bytes field fails, so a caller must discard `c` on false.
bool readCount(const Json& obj, nftCount& c) {
  return readInt(obj, "packets", c.Packets) && readInt(obj, "bytes", c.Bytes);
}

// The objects of the top-level "nftables" array (a null entry reads as an
// empty object), or nothing when the reply has another shape. They point
// into `doc`: entries are never copied, a reply can be large.
std::optional<std::vector<const Json*>> nftEntries(const Json& doc) {
  // Static because the returned pointers may refer to it after this function has returned.
  static const Json kEmpty = Json::object();
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("nftables");
  if (it == doc.end() || it->is_null()) return std::vector<const Json*>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<const Json*> out;
  out.reserve(it->size());
  for (const auto& e : *it) {
    if (!e.is_object() && !e.is_null()) return std::nullopt;
    out.push_back(e.is_null() ? &kEmpty : &e);
  }
  return out;
}

using Element = std::pair<std::string, nftCount>;

// One "set" value: all of its elements, or nothing when any is malformed.
std::optional<std::vector<Element>> setElements(const Json& set) {
  if (set.is_null()) return std::vector<Element>{};
  if (!set.is_object()) return std::nullopt;
  std::vector<Element> out;
  auto elems = set.find("elem");
  if (elems == set.end() || elems->is_null()) return out;
  if (!elems->is_array()) return std::nullopt;
  for (const auto& e : *elems) {
    if (e.is_null()) {
      // A null element keeps its place with an empty address, which nftParseClients() then drops.
      out.push_back({});
      continue;
    }
    // An element listed as a bare string carries no counter, and one such element makes the whole
    // set unreadable.
    if (!e.is_object()) return std::nullopt;
    Element el;
    auto inner = e.find("elem");
    if (inner != e.end() && !inner->is_null()) {
      if (!inner->is_object() || !readString(*inner, "val", el.first)) return std::nullopt;
      auto counter = inner->find("counter");
      if (counter != inner->end() && !counter->is_null()) {
        if (!counter->is_object() || !readCount(*counter, el.second)) return std::nullopt;
      }
    }
    out.push_back(std::move(el));
  }
  return out;
}

}  // namespace

std::map<std::string, nftCount> nftParseClients(std::string_view reply) {
  std::map<std::string, nftCount> out;
  // `entries` points into this document, so it has to stay alive until the loop ends.
  auto doc = jsonParse(reply);
  if (!doc) return out;
  auto entries = nftEntries(*doc);
  if (!entries) return out;
  for (const Json* e : *entries) {
    auto set = e->find("set");
    if (set == e->end()) continue;
    auto elems = setElements(*set);
    if (!elems) continue;
    for (const auto& [val, count] : *elems) {
      // An address that occurs again, even in another set of the reply, replaces the earlier
      // count; the two are not added.
      if (!val.empty()) out[val] = count;
    }
  }
  return out;
}

std::map<std::string, nftCount> nftParseCounters(std::string_view reply) {
  std::map<std::string, nftCount> out;
  auto doc = jsonParse(reply);
  if (!doc) return out;
  auto entries = nftEntries(*doc);
  if (!entries) return out;
  for (const Json* e : *entries) {
    auto c = e->find("counter");
    if (c == e->end() || c->is_null()) continue;
    if (!c->is_object()) continue;
    std::string name;
    nftCount count;
    if (!readString(*c, "name", name) || !readCount(*c, count) || name.empty()) continue;
    out[name] = count;
  }
  return out;
}

}  // namespace tovrask
