#include "subscription/reconcile.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/parallel.h"
#include "sharelink/sharelink.h"
#include "subscription/body.h"
#include "subscription/identity.h"

namespace tovrask {

namespace {

// Below this many links per CPU they are fingerprinted on one thread.
constexpr size_t kLinksPerThread = 1000;

// A fingerprint as the 64-bit number its 16 lower-case hexadecimal digits
// spell. Fingerprints are compared by this number: a sorted array of them is
// searched without chasing a pointer per comparison, which matters for tens
// of thousands of nodes. Text of any other form (a damaged file) has no key
// and matches no fetched node, as its text would not either.
std::optional<uint64_t> fpKey(std::string_view fp) {
  if (fp.size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : fp) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

using Keyed = std::vector<std::pair<uint64_t, uint32_t>>;  // (key, position), sorted

// The text of a key: the fingerprint it was read from.
std::string fpText(uint64_t key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, key >>= 4) out[static_cast<size_t>(i)] = kHex[key & 0xf];
  return out;
}

// The links' fingerprints, as keys (a fingerprint is always 16 lower-case
// hexadecimal digits; as text tens of thousands of them cost megabytes);
// a link is taken when it parses and is the first of its fingerprint.
// `seen` holds the keys of the taken links, sorted.
struct Fetched {
  std::vector<uint64_t> fps;
  std::vector<bool> take;
  std::vector<uint64_t> seen;
};

Fetched fingerprintLinks(const std::vector<std::string>& links) {
  Fetched f;
  f.fps.resize(links.size());
  f.take.resize(links.size());
  // Parsing and hashing are most of an update's time, and each link's are
  // its own: each CPU takes a run of the links.
  std::vector<uint8_t> parsed(links.size());
  runRanges(links.size(), kLinksPerThread, [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      // The tag is only needed by the parser; it is not part of the identity.
      auto ob = ParseShareLink(links[k], "probe");
      if (!ob) continue;
      f.fps[k] = *fpKey(Fingerprint(*ob));
      parsed[k] = 1;
    }
  });
  Keyed keyed;
  keyed.reserve(links.size());
  for (uint32_t k = 0; k < links.size(); ++k) {
    if (parsed[k]) keyed.emplace_back(f.fps[k], k);
  }
  std::sort(keyed.begin(), keyed.end());
  for (size_t j = 0; j < keyed.size(); ++j) {
    if (j > 0 && keyed[j].first == keyed[j - 1].first) continue;
    f.take[keyed[j].second] = true;
    f.seen.push_back(keyed[j].first);
  }
  return f;
}

bool seenKey(const std::vector<uint64_t>& seen, std::string_view fp) {
  auto key = fpKey(fp);
  return key && std::binary_search(seen.begin(), seen.end(), *key);
}

// The first-seen time the next list takes for each fingerprint the fetch
// has: that of the last previous entry with it. Sorted by key.
std::vector<std::pair<uint64_t, int64_t>> firstSeenOf(const std::vector<CachedNode>& nodes,
                                                      const std::vector<uint64_t>& seen) {
  std::vector<std::pair<uint64_t, uint32_t>> idx;  // (key, position)
  for (uint32_t k = 0; k < nodes.size(); ++k) {
    auto key = fpKey(nodes[k].Fingerprint);
    if (key && std::binary_search(seen.begin(), seen.end(), *key)) idx.emplace_back(*key, k);
  }
  std::sort(idx.begin(), idx.end());
  std::vector<std::pair<uint64_t, int64_t>> out;
  out.reserve(idx.size());
  for (size_t j = 0; j < idx.size(); ++j) {
    if (j + 1 < idx.size() && idx[j + 1].first == idx[j].first) continue;  // a later one wins
    out.emplace_back(idx[j].first, nodes[idx[j].second].FirstSeen);
  }
  return out;
}

}  // namespace

SubCache ReconcileSub(SubCache prev, const std::string& name, std::vector<std::string> links, int64_t now,
                      bool* listChanged) {
  // A large subscription is held once: links move into the new entries,
  // and the previous list gives up what the next one takes from it (the
  // entries it keeps, the first-seen times) and is freed before the next
  // list is built, so the two lists are never held at once.
  Fetched f = fingerprintLinks(links);
  // The entries the fetch missed stay, one stale count further, unless that
  // passes the limit (compared before counting: a count read from a damaged
  // file may be huge).
  std::vector<bool> stays(prev.Nodes.size());
  size_t kept = 0;
  for (size_t k = 0; k < prev.Nodes.size(); ++k) {
    const CachedNode& old = prev.Nodes[k];
    stays[k] = old.StaleCount < kStaleLimit && !seenKey(f.seen, old.Fingerprint);
    kept += stays[k];
  }

  // The display names, and whether the next list's (name, link, stale)
  // sequence is the previous one: what the configuration uses of the list
  // changed or not, known exactly without a digest of each (on a router,
  // hashing two lists of 40,000 links takes longer than the rest of the
  // update).
  std::vector<std::string> names;
  names.reserve(f.seen.size());
  bool same = prev.Nodes.size() == f.seen.size() + kept;
  size_t at = 0;
  for (size_t k = 0; k < links.size(); ++k) {
    if (!f.take[k]) continue;
    names.push_back(linkName(links[k], static_cast<int64_t>(names.size()) + 1));
    if (same) {
      const CachedNode& was = prev.Nodes[at++];
      same = !was.Stale && was.Name == names.back() && was.URI == links[k];
    }
  }
  for (size_t k = 0; k < prev.Nodes.size() && same; ++k) {
    if (!stays[k]) continue;
    const CachedNode& was = prev.Nodes[at++];
    same = was.Stale && was.Name == prev.Nodes[k].Name && was.URI == prev.Nodes[k].URI;
  }
  if (listChanged) *listChanged = !same;

  auto firstSeen = firstSeenOf(prev.Nodes, f.seen);
  std::vector<CachedNode> stale;
  stale.reserve(kept);
  for (size_t k = 0; k < prev.Nodes.size(); ++k) {
    if (!stays[k]) continue;
    CachedNode& old = prev.Nodes[k];
    old.Stale = true;
    old.StaleCount += 1;
    stale.push_back(std::move(old));
  }
  std::vector<CachedNode>().swap(prev.Nodes);

  SubCache next;
  next.Name = name;
  next.Updated = now;
  next.Nodes.reserve(f.seen.size() + kept);
  size_t taken = 0;
  for (size_t k = 0; k < links.size(); ++k) {
    if (!f.take[k]) continue;
    CachedNode n;
    auto it = std::lower_bound(firstSeen.begin(), firstSeen.end(),
                               std::pair<uint64_t, int64_t>(f.fps[k], INT64_MIN));
    n.FirstSeen = it != firstSeen.end() && it->first == f.fps[k] ? it->second : now;
    n.Name = std::move(names[taken++]);
    n.URI = std::move(links[k]);
    n.Fingerprint = fpText(f.fps[k]);
    n.LastSeen = now;
    next.Nodes.push_back(std::move(n));
  }
  for (CachedNode& old : stale) next.Nodes.push_back(std::move(old));
  return next;
}

}  // namespace tovrask
