/*
 * Checks how a new list of links is merged with the cached node list of a subscription.
 * ReconcileSub takes the previous cache, the links and a time, and returns the next cache, so
 * state passes from one fetch to the next only through that value. Nodes are matched by
 * fingerprint: fetched ones come first in link order, and missing ones stay behind them as stale
 * until they have been missed too often. An optional flag reports whether the visible list
 * changed.
 */
#include "subscription/reconcile.h"

#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "sharelink/sharelink.h"
#include "subscription/identity.h"

namespace tovrask {
namespace {

const std::string kA = "trojan://pa@a.example.com:443#A";
const std::string kB = "trojan://pb@b.example.com:443#B";
const std::string kC = "trojan://pc@c.example.com:443#C";

// Dereferences the parse result unchecked, so pass only links that parse.
std::string fpOf(const std::string& link) { return Fingerprint(*ParseShareLink(link, "probe")); }

// Runs successive fetches over one cache, as `sub update` does.
struct Feed {
  SubCache cache{"s", 0, {}, std::nullopt};
  int64_t now = 1000;
  // The result refers to the cache member, which the next fetch overwrites; read it before
  // fetching again. Fetches run at times 1000, 1100, 1200 and so on.
  const SubCache& fetch(const std::vector<std::string>& links) {
    cache = ReconcileSub(cache, "s", links, now);
    now += 100;
    return cache;
  }
};

TEST(ReconcileSub, FirstFetchTakesParsableLinksInOrder) {
  Feed f;
  // The second trojan link differs from kA only in its fragment, which is not part of the
  // fingerprint, so it counts as a duplicate.
  const SubCache& c = f.fetch({kA, "vless://broken", kB, "trojan://pa@a.example.com:443#again", kC});
  EXPECT_EQ(c.Name, "s");
  EXPECT_EQ(c.Updated, 1000);
  EXPECT_FALSE(c.Userinfo);
  ASSERT_EQ(c.Nodes.size(), 3u);
  // The duplicate fingerprint keeps the first link's name.
  EXPECT_EQ(c.Nodes[0], (CachedNode{"A", kA, fpOf(kA), false, 0, 1000, 1000}));
  EXPECT_EQ(c.Nodes[1].Name, "B");
  EXPECT_EQ(c.Nodes[2].URI, kC);
}

TEST(ReconcileSub, NumberedNamesCountOnlyTakenLinks) {
  Feed f;
  // Without a fragment a node gets a numbered name. The unparsable and the repeated link use up no
  // number, so the y server is node-2 although it is fourth in the list.
  const SubCache& c = f.fetch(
      {"trojan://x@x.example.com:1", "bogus", "trojan://x@x.example.com:1", "trojan://y@y.example.com:1"});
  ASSERT_EQ(c.Nodes.size(), 2u);
  EXPECT_EQ(c.Nodes[0].Name, "node-1");
  EXPECT_EQ(c.Nodes[1].Name, "node-2");
}

// Enough links to be fingerprinted on several threads: the first link of a
// fingerprint still wins across the runs, and the numbering counts taken
// links in order.
TEST(ReconcileSub, ManyLinksKeepTheirOrder) {
  std::vector<std::string> links;
  for (int i = 0; i < 3000; ++i) {
    if (i % 7 == 0) {
      // These gaps make some later links new: h0 is skipped at i = 0 and first appears at i =
      // 1500, whereas i = 1502 repeats h2.
      links.push_back("bogus");
    } else if (i >= 1500 && i % 2 == 0) {
      links.push_back("trojan://p@h" + std::to_string(i - 1500) +
                      ".example.com:1");  // an earlier one's server
    } else {
      links.push_back("trojan://p@h" + std::to_string(i) + ".example.com:1");
    }
  }
  Feed f;
  const SubCache& c = f.fetch(links);
  std::vector<std::string> want;
  std::set<std::string> fps;
  // Builds the expected list one link at a time, so any disorder from merging the threaded runs
  // shows up as a difference.
  for (const auto& l : links) {
    if (l == "bogus" || !fps.insert(fpOf(l)).second) continue;
    want.push_back(l);
  }
  ASSERT_EQ(c.Nodes.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ((std::tuple{c.Nodes[k].URI, c.Nodes[k].Name}),
              (std::tuple{want[k], "node-" + std::to_string(k + 1)}));
  }
}

TEST(ReconcileSub, StaleCountsThenGoneAndReturnKeepsFirstSeen) {
  Feed f;
  f.fetch({kA, kB});
  std::vector<std::pair<bool, int64_t>> seen;
  // B is missed four times: it stays with counts 1, 2 and 3 and is gone after the fourth. Its
  // LastSeen stays at 1000 throughout, the time of the only fetch that held it.
  for (int i = 0; i < 4; ++i) {
    const SubCache& c = f.fetch({kA});
    ASSERT_EQ(c.Nodes[0].URI, kA);
    EXPECT_FALSE(c.Nodes[0].Stale);
    EXPECT_EQ(c.Nodes[0].FirstSeen, 1000);
    if (c.Nodes.size() == 2) {
      EXPECT_EQ(c.Nodes[1], (CachedNode{"B", kB, fpOf(kB), true, i + 1, 1000, 1000}));
    }
    seen.push_back({c.Nodes.size() == 2, c.Nodes.size() == 2 ? c.Nodes[1].StaleCount : 0});
  }
  EXPECT_EQ(seen, (std::vector<std::pair<bool, int64_t>>{{true, 1}, {true, 2}, {true, 3}, {false, 0}}));

  Feed g;
  g.fetch({kA, kB});
  g.fetch({kA});
  g.fetch({kA});
  // B returns moved, under a new name: current again, first seen kept.
  const std::string moved = "trojan://pb@b.example.com:443#B%20renamed";
  const SubCache& c = g.fetch({moved, kA});
  ASSERT_EQ(c.Nodes.size(), 2u);
  // The fourth fetch runs at 1300, which becomes LastSeen. Name and link are taken from the new
  // fetch, the stale count returns to 0, and the node moves to the front with the link order.
  EXPECT_EQ(c.Nodes[0], (CachedNode{"B renamed", moved, fpOf(kB), false, 0, 1000, 1300}));
  EXPECT_EQ(c.Nodes[1].URI, kA);
}

TEST(ReconcileSub, EmptyFetchTurnsEverythingStale) {
  Feed f;
  f.fetch({kA, kB});
  const SubCache& c = f.fetch({});
  ASSERT_EQ(c.Nodes.size(), 2u);
  EXPECT_TRUE(c.Nodes[0].Stale && c.Nodes[1].Stale);
  EXPECT_EQ(c.Nodes[0].LastSeen, 1000);
  // An empty fetch is an ordinary miss for each node and does not clear the list at once; the
  // fourth in a row removes both.
  f.fetch({});
  f.fetch({});
  EXPECT_TRUE(f.fetch({}).Nodes.empty());
}

TEST(ReconcileSub, DamagedCountsDoNotOverflow) {
  SubCache prev{
      "s",
      0,
      {CachedNode{"x", kA, fpOf(kA), true, INT64_MAX, 1, 1}, CachedNode{"y", kB, fpOf(kB), true, -7, 1, 1}},
      std::nullopt};
  // Adding 1 to INT64_MAX would be signed overflow, which is undefined, so that entry must be
  // dropped without counting further. The negative count just goes from -7 to -6 and the node
  // stays.
  SubCache c = ReconcileSub(prev, "s", {}, 5);
  ASSERT_EQ(c.Nodes.size(), 1u);
  EXPECT_EQ(c.Nodes[0].StaleCount, -6);
}

// Whether the node list changed, fetch after fetch: only the (name, link,
// stale) sequence counts, never times or stale counts.
TEST(ReconcileSub, TellsWhetherTheNodeListChanged) {
  const std::string kA2 = "trojan://pa@a.example.com:443#A2";  // A renamed
  struct Step {
    const char* what;
    std::vector<std::string> links;
    bool changed;
  } steps[] = {
      {"first fetch", {kA, kB}, true},
      {"the same links again", {kA, kB}, false},
      {"an unparsable and a duplicate link more", {kA, "bogus://x", kB, kA2}, false},
      {"another order", {kB, kA}, true},
      {"a node renamed", {kB, kA2}, true},
      {"a node gone stale", {kB}, true},
      {"still stale, one count further", {kB}, false},
      {"third miss", {kB}, false},
      {"fourth miss drops it", {kB}, true},
      {"a new node", {kB, kC}, true},
      {"nothing fetched", {}, true},
      {"nothing again", {}, false},
  };
  SubCache cache{"s", 0, {}, std::nullopt};
  int64_t now = 1000;
  for (const Step& s : steps) {
    // Starts as the opposite of the expected answer, so a call that never writes the flag fails
    // the check.
    bool changed = !s.changed;
    cache = ReconcileSub(cache, "s", s.links, now += 100, &changed);
    EXPECT_EQ(changed, s.changed) << s.what;
  }
  // A previous list that holds an entry twice is not the list reconciled from it.
  SubCache twice{
      "s",
      0,
      {CachedNode{"A", kA, fpOf(kA), false, 0, 1, 1}, CachedNode{"A", kA, fpOf(kA), false, 0, 1, 1}},
      std::nullopt};
  bool changed = false;
  // Both entries share a fingerprint and merge into one, so the list shrinks from two to one even
  // though the link fetched is the same.
  ReconcileSub(twice, "s", {kA}, 5, &changed);
  EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace tovrask
