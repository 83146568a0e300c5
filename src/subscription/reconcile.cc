#include "subscription/reconcile.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sharelink/sharelink.h"
#include "subscription/body.h"
#include "subscription/identity.h"

namespace tovrask {

SubCache ReconcileSub(SubCache prev, const std::string& name, std::vector<std::string> links, int64_t now) {
  // Nodes and links are moved, not copied, into the next record: a large
  // subscription is held once, not twice. Fingerprints stay in `prev`, so
  // the index and the stale pass can read them after a node moved out.
  std::unordered_map<std::string_view, size_t> known;
  known.reserve(prev.Nodes.size());
  // Of two entries with one fingerprint the later is found.
  for (size_t k = 0; k < prev.Nodes.size(); ++k) known[prev.Nodes[k].Fingerprint] = k;

  SubCache next;
  next.Name = name;
  next.Updated = now;
  next.Nodes.reserve(links.size() + prev.Nodes.size());
  std::unordered_set<std::string> seen;
  seen.reserve(links.size());
  int64_t i = 0;
  for (auto& link : links) {
    // The tag is only needed by the parser; it is not part of the identity.
    auto ob = ParseShareLink(link, "probe");
    if (!ob) continue;
    std::string fp = Fingerprint(*ob);
    if (!seen.insert(fp).second) continue;
    ++i;
    CachedNode n;
    if (auto it = known.find(fp); it != known.end()) {
      CachedNode& old = prev.Nodes[it->second];
      n.Fingerprint = old.Fingerprint;
      n.FirstSeen = old.FirstSeen;
    } else {
      n.Fingerprint = std::move(fp);
      n.FirstSeen = now;
    }
    n.Name = linkName(link, i);
    n.URI = std::move(link);
    n.LastSeen = now;
    next.Nodes.push_back(std::move(n));
  }
  known.clear();
  links.clear();
  for (auto& old : prev.Nodes) {
    if (seen.contains(old.Fingerprint)) continue;
    // Compared before counting: a count read from a damaged file may be huge.
    if (old.StaleCount >= kStaleLimit) continue;
    old.Stale = true;
    old.StaleCount += 1;
    next.Nodes.push_back(std::move(old));
  }
  next.Nodes.shrink_to_fit();
  return next;
}

}  // namespace tovrask
