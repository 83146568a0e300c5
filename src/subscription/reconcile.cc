#include "subscription/reconcile.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "subscription/body.h"
#include "subscription/identity.h"

namespace tovrask {

namespace {

using Keyed = std::vector<std::pair<uint64_t, uint32_t>>;  // (key, position), sorted

// Which links are taken: the first of each fingerprint. `seen` holds the
// keys of the taken links, sorted.
struct Fetched {
  std::vector<uint64_t> fps;
  std::vector<bool> take;
  std::vector<uint64_t> seen;
};

Fetched takeFirstOfEach(std::vector<uint64_t> keys) {
  Fetched f;
  f.fps = std::move(keys);
  f.take.resize(f.fps.size());
  Keyed keyed;
  keyed.reserve(f.fps.size());
  for (uint32_t k = 0; k < f.fps.size(); ++k) keyed.emplace_back(f.fps[k], k);
  std::sort(keyed.begin(), keyed.end());
  for (size_t j = 0; j < keyed.size(); ++j) {
    if (j > 0 && keyed[j].first == keyed[j - 1].first) continue;
    f.take[keyed[j].second] = true;
    f.seen.push_back(keyed[j].first);
  }
  return f;
}

bool seenKey(const std::vector<uint64_t>& seen, std::string_view fp) {
  auto key = fingerprintKey(fp);
  return key && std::binary_search(seen.begin(), seen.end(), *key);
}

// The first-seen time the next list takes for each fingerprint the fetch
// has: that of the last previous entry with it. Sorted by key.
std::vector<std::pair<uint64_t, int64_t>> firstSeenOf(const std::vector<CachedNode>& nodes,
                                                      const std::vector<uint64_t>& seen) {
  std::vector<std::pair<uint64_t, uint32_t>> idx;  // (key, position)
  for (uint32_t k = 0; k < nodes.size(); ++k) {
    auto key = fingerprintKey(nodes[k].Fingerprint);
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
  IdentifiedLinks ids = identifyLinks(links);
  std::vector<std::string> usable;
  std::vector<uint64_t> keys;
  usable.reserve(links.size() - ids.rejected.size());
  keys.reserve(usable.capacity());
  auto rejected = ids.rejected.begin();
  for (size_t k = 0; k < links.size(); ++k) {
    if (rejected != ids.rejected.end() && rejected->first == k) {
      ++rejected;
      continue;
    }
    usable.push_back(std::move(links[k]));
    keys.push_back(ids.keys[k]);
  }
  return ReconcileSub(std::move(prev), name, std::move(usable), std::move(keys), now, listChanged);
}

SubCache ReconcileSub(SubCache prev, const std::string& name, std::vector<std::string> links,
                      std::vector<uint64_t> keys, int64_t now, bool* listChanged) {
  // A large subscription is held once: links move into the new entries,
  // and the previous list gives up what the next one takes from it (the
  // entries it keeps, the first-seen times) and is freed before the next
  // list is built, so the two lists are never held at once.
  if (keys.size() != links.size()) throw std::invalid_argument("reconcile: a fingerprint per link expected");
  Fetched f = takeFirstOfEach(std::move(keys));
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
  // The first-seen times are all the next list takes of the previous
  // entries that the fetch replaces: once they are known (and an entry has
  // been compared), such an entry's text is released, before the next
  // list's entries are made (at 40,000 nodes some 4 MB at the peak).
  auto firstSeen = firstSeenOf(prev.Nodes, f.seen);
  auto release = [&](size_t k) {
    if (stays[k]) return;
    CachedNode& gone = prev.Nodes[k];
    std::string().swap(gone.Name);
    std::string().swap(gone.URI);
    std::string().swap(gone.Fingerprint);
  };

  std::vector<std::string> names;
  names.reserve(f.seen.size());
  bool same = prev.Nodes.size() == f.seen.size() + kept;
  size_t at = 0;
  for (size_t k = 0; k < links.size(); ++k) {
    if (!f.take[k]) continue;
    names.push_back(linkName(links[k], static_cast<int64_t>(names.size()) + 1));
    if (same) {
      const CachedNode& was = prev.Nodes[at];
      same = !was.Stale && was.Name == names.back() && was.URI == links[k];
      release(at++);
    }
  }
  // The stale entries follow the current ones, in their order; an entry
  // compared against one of them is released once that comparison is made.
  for (size_t k = 0; k < prev.Nodes.size() && same; ++k) {
    if (!stays[k]) continue;
    const CachedNode& was = prev.Nodes[at];
    same = was.Stale && was.Name == prev.Nodes[k].Name && was.URI == prev.Nodes[k].URI;
    if (at != k) release(at);
    ++at;
  }
  if (listChanged) *listChanged = !same;
  for (size_t k = 0; k < prev.Nodes.size(); ++k) release(k);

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
    n.Fingerprint = fingerprintText(f.fps[k]);
    n.LastSeen = now;
    next.Nodes.push_back(std::move(n));
  }
  for (CachedNode& old : stale) next.Nodes.push_back(std::move(old));
  return next;
}

}  // namespace tovrask
