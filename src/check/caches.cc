// Findings of the subscriptions: their caches, their usage as the provider
// last reported it, and the proxy they are fetched through.
#include <cstdio>

#include "check/check.h"
#include "generator/ports.h"
#include "platform/text.h"
#include "subscription/cache.h"
#include "subscription/fetch.h"
#include "subscription/last_error.h"

namespace tovrask {

namespace {

// Used over this share of the quota, the subscription is about to stop.
constexpr double kQuotaWarnShare = 0.9;

// Divides by 2^30 and keeps one decimal, so 1610612736 bytes give "1.5"; the unit is left to the
// caller's text.
std::string gib(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", bytes / (1024.0 * 1024 * 1024));
  return buf;
}

// Expiry and quota are judged independently, so one subscription can get both findings.
void usage(const std::string& where, const SubUserinfo& u, int64_t now, Findings& out) {
  // A time of 0 or below gives no finding, and a subscription that expires exactly at `now`
  // already counts as expired.
  if (u.Expire > 0 && u.Expire <= now) {
    out.add(Level::Warning, "sub-expired", where,
            "expired on " + checkUtc(u.Expire, "%Y-%m-%d") + " (as its provider said on the last update)");
  }
  // A total of 0 skips the quota check, which also keeps the division below from dividing by zero.
  if (u.Total > 0) {
    // In doubles: the sum of two 64-bit counts may not fit in one.
    double used = static_cast<double>(u.Upload) + static_cast<double>(u.Download);
    double share = used / static_cast<double>(u.Total);
    // Strictly above the limit: 90 used of 100 stays silent, while 904 of 1000 warns and is
    // printed rounded as "90%". Use beyond the quota gives more than 100%.
    if (share > kQuotaWarnShare) {
      char pct[16];
      std::snprintf(pct, sizeof pct, "%.0f%%", share * 100);
      out.add(Level::Warning, "sub-quota", where,
              std::string("has used ") + pct + " of its traffic quota (" + gib(used) + " of " +
                  gib(static_cast<double>(u.Total)) + " GiB)");
    }
  }
}

}  // namespace

void checkSubscriptions(System& sys, const CheckInput& in, const SocketTable& sockets, Findings& out) {
  bool proxyChecked = false;
  for (const auto& s : in.m.Subscriptions) {
    if (!s.Enabled) continue;
    const std::string where = "subscription " + quote(s.Name);
    const std::string path = cachePath(s.Name);
    const bool cached = sys.fileExists(path);
    if (!cached) {
      out.add(Level::Warning, "sub-no-cache", where,
              "never fetched (no " + path +
                  "); groups over it have no members until tovrask sub update fetches it");
    } else {
      SubCache c = LoadSubCache(sys, s.Name);
      size_t current = 0;
      // Stale nodes do not count, so a cache that holds nothing else is reported as having no
      // nodes.
      for (const auto& n : c.Nodes) current += n.Stale ? 0 : 1;
      if (current == 0) {
        // What the body held instead, as the cache counts it.
        std::string besides;
        if (!c.Nodes.empty()) besides = std::to_string(c.Nodes.size()) + " stale kept";
        // The separator depends on what is already there: two stale nodes and three skipped for a
        // reason X read "2 stale kept; skipped: X 3".
        for (const auto& [reason, n] : c.Skipped)
          besides += (besides.empty() ? "skipped: " : "; skipped: ") + reason + " " + std::to_string(n);
        out.add(Level::Warning, "sub-no-nodes", where,
                "its last update gave no nodes" + (besides.empty() ? "" : " (" + besides + ")"));
      }
      if (c.Userinfo) usage(where, *c.Userinfo, sys.nowUnix(), out);
    }
    // Looked up with or without a cache, so a subscription never fetched can also show why its
    // update failed.
    if (auto e = subLastError(sys, s.Name)) {
      out.add(Level::Warning, "sub-update-failed", where,
              "its last update failed (" + checkUtc(e->Time, "%Y-%m-%d %H:%M UTC") + "): " +
                  checkOneLine(e->Message) + (cached ? "; groups over it keep the nodes of the cache" : ""));
    }
    if (s.FetchVia.value() == FetchRoute::Proxy) {
      // Only a table with no sockets at all leaves the question open; if some were read, the
      // listener is looked for among those.
      if (!sockets.unreadable.empty() && sockets.sockets.empty()) {
        if (!proxyChecked)
          out.add(
              Level::Warning, "not-checked", where,
              "whether a proxy listens on " + std::string(kSocksProxy) + ": " + sockets.unreadable.front());
      } else if (!sockets.tcpListensForLoopback(kFetchProxyPort)) {
        out.add(Level::Warning, "fetch-proxy-down", where,
                "fetch_via proxy, but nothing listens on " + std::string(kSocksProxy) + ": its updates fail");
      }
      // Every subscription shares the same socket table, so "not-checked" is said once, for the
      // first that uses the proxy, while "fetch-proxy-down" is repeated for each.
      proxyChecked = true;
    }
  }
}

}  // namespace tovrask
