// Per-subscription cache files /etc/xray/subs/NAME.json: the nodes of one
// subscription as last reconciled, merged into the Model by every command
// that needs the full node list.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/system.h"

namespace tovrask {

// The "Subscription-Userinfo" header of the last fetch, as kept in the cache.
struct SubUserinfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  int64_t Remaining = 0;
  std::string Raw;        // left out of the file when empty
  int64_t FetchedAt = 0;  // left out of the file when 0

  bool operator==(const SubUserinfo&) const = default;
};

struct CachedNode {
  std::string Name;
  std::string URI;          // the share link exactly as the body had it
  std::string Fingerprint;  // 16 hex characters: the node's identity
  bool Stale = false;
  int64_t StaleCount = 0;  // successful fetches in a row that missed it
  int64_t FirstSeen = 0;
  int64_t LastSeen = 0;

  bool operator==(const CachedNode&) const = default;
};

struct SubCache {
  std::string Name;
  int64_t Updated = 0;
  std::vector<CachedNode> Nodes;  // current nodes, then stale ones
  std::optional<SubUserinfo> Userinfo;
  // What the last successful fetch's body was: its format ("links",
  // "clash", ...; left out of the file when empty), the entries that gave no
  // node by reason (left out when empty) and the entries that are not
  // proxies (left out when 0).
  std::string Format = {};
  std::map<std::string, int64_t> Skipped = {};
  int64_t Ignored = 0;

  bool operator==(const SubCache&) const = default;
};

// /etc/xray/subs/NAME.json
std::string cachePath(const std::string& name);

// Never fails: a missing, unreadable or malformed file gives {Name = name}.
SubCache LoadSubCache(System& sys, const std::string& name);
// The same over the cache directory `dir` (tests use a private one).
SubCache LoadSubCacheFrom(System& sys, const std::string& dir, const std::string& name);

// The same, saying why a file that is there cannot be read ("unreadable:
// not a cache file"); a missing file is an empty record, as above.
Result<SubCache> LoadSubCacheChecked(System& sys, const std::string& name);

// The usage record as the cache file writes it.
OrderedJson subUserinfoJson(const SubUserinfo& u);

// Atomically replaces the cache file of c.Name (via a ".tmp" and a rename).
Status SaveSubCache(System& sys, const SubCache& c);
Status SaveSubCacheTo(System& sys, const std::string& dir, const SubCache& c);

// The file form: keys in field order, two-space indentation, "nodes" null
// when empty, no final newline.
std::string encodeSubCache(const SubCache& c);
// The same text handed to `out` in pieces.
void encodeSubCacheTo(const SubCache& c, const std::function<void(std::string_view)>& out);
// Decodes `text` over `c`: malformed JSON leaves `c` as it is; a key whose
// value has the wrong type, or a value that cannot be held (a number beyond
// a double's range), leaves its field as it is; a lone surrogate escape or
// an ill-formed UTF-8 sequence in a string reads as U+FFFD; a byte order
// mark before the document is skipped; unknown keys are ignored.
void decodeSubCache(std::string_view text, SubCache& c);

// Appends the cached nodes of every subscription of `m` (enabled or not) to
// m.Nodes, after the configured ones.
void loadCacheNodesInto(System& sys, Model& m);
void loadCacheNodesInto(System& sys, Model& m, const std::string& dir);

// The Model every command works on: the UCI package read (ReadUCI), then
// the cached nodes of its subscriptions merged (loadCacheNodesInto).
Result<Model> ReadModelWithNodes(System& sys);

}  // namespace tovrask
