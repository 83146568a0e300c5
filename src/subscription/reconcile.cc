#include "subscription/reconcile.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "sharelink/sharelink.h"
#include "subscription/body.h"
#include "subscription/identity.h"

namespace tovrask {

namespace {

// The fingerprint of each link, empty for one that does not parse, and
// whether the link is taken (the first of its fingerprint).
struct Taken {
  std::vector<std::string> fps;
  std::vector<bool> take;
  std::unordered_set<std::string_view> seen;
};

Taken fingerprintLinks(const std::vector<std::string>& links) {
  Taken t;
  t.fps.resize(links.size());
  t.take.resize(links.size());
  t.seen.reserve(links.size());
  for (size_t k = 0; k < links.size(); ++k) {
    // The tag is only needed by the parser; it is not part of the identity.
    auto ob = ParseShareLink(links[k], "probe");
    if (!ob) continue;
    t.fps[k] = Fingerprint(*ob);
    t.take[k] = t.seen.insert(t.fps[k]).second;
  }
  return t;
}

// Indices of `nodes` ordered by fingerprint, the later of equal ones last.
std::vector<uint32_t> byFingerprint(const std::vector<CachedNode>& nodes) {
  std::vector<uint32_t> idx(nodes.size());
  for (uint32_t k = 0; k < idx.size(); ++k) idx[k] = k;
  std::stable_sort(idx.begin(), idx.end(),
                   [&](uint32_t a, uint32_t b) { return nodes[a].Fingerprint < nodes[b].Fingerprint; });
  return idx;
}

// The last entry of `nodes` with fingerprint `fp`, or nullptr.
CachedNode* findLast(std::vector<CachedNode>& nodes, const std::vector<uint32_t>& idx, std::string_view fp) {
  auto end = std::upper_bound(idx.begin(), idx.end(), fp,
                              [&](std::string_view f, uint32_t k) { return f < nodes[k].Fingerprint; });
  if (end == idx.begin() || nodes[*(end - 1)].Fingerprint != fp) return nullptr;
  return &nodes[*(end - 1)];
}

}  // namespace

SubCache ReconcileSub(SubCache prev, const std::string& name, std::vector<std::string> links, int64_t now) {
  // A large subscription is held once: links move into the new entries, old
  // entries move over as they are, and what a refreshed entry replaces is
  // freed at once. Compact indices instead of node-based maps, and a list
  // reserved to its final size, keep the peak low on a router.
  Taken t = fingerprintLinks(links);
  // The entries the fetch missed stay, one stale count further, unless that
  // passes the limit (compared before counting: a count read from a damaged
  // file may be huge).
  std::vector<bool> stays(prev.Nodes.size());
  size_t kept = 0;
  for (size_t k = 0; k < prev.Nodes.size(); ++k) {
    const CachedNode& old = prev.Nodes[k];
    stays[k] = !t.seen.contains(old.Fingerprint) && old.StaleCount < kStaleLimit;
    kept += stays[k];
  }
  size_t current = t.seen.size();
  std::unordered_set<std::string_view>().swap(t.seen);
  std::vector<uint32_t> idx = byFingerprint(prev.Nodes);

  SubCache next;
  next.Name = name;
  next.Updated = now;
  next.Nodes.reserve(current + kept);
  int64_t i = 0;
  for (size_t k = 0; k < links.size(); ++k) {
    if (!t.take[k]) continue;
    ++i;
    CachedNode n;
    n.FirstSeen = now;
    if (CachedNode* old = findLast(prev.Nodes, idx, t.fps[k])) {
      n.FirstSeen = old->FirstSeen;
      std::string().swap(old->URI);
      std::string().swap(old->Name);
    }
    n.Name = linkName(links[k], i);
    n.URI = std::move(links[k]);
    n.Fingerprint = std::move(t.fps[k]);
    n.LastSeen = now;
    next.Nodes.push_back(std::move(n));
  }
  for (size_t k = 0; k < prev.Nodes.size(); ++k) {
    if (!stays[k]) continue;
    CachedNode& old = prev.Nodes[k];
    old.Stale = true;
    old.StaleCount += 1;
    next.Nodes.push_back(std::move(old));
  }
  return next;
}

}  // namespace tovrask
