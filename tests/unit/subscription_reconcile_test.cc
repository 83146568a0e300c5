#include "subscription/reconcile.h"

#include <gtest/gtest.h>

#include "sharelink/sharelink.h"
#include "subscription/identity.h"

namespace tovrask {
namespace {

const std::string kA = "trojan://pa@a.example.com:443#A";
const std::string kB = "trojan://pb@b.example.com:443#B";
const std::string kC = "trojan://pc@c.example.com:443#C";

std::string fpOf(const std::string& link) { return Fingerprint(*ParseShareLink(link, "probe")); }

// Runs successive fetches over one cache, as `sub update` does.
struct Feed {
  SubCache cache{"s", 0, {}, std::nullopt};
  int64_t now = 1000;
  const SubCache& fetch(const std::vector<std::string>& links) {
    cache = ReconcileSub(cache, "s", links, now);
    now += 100;
    return cache;
  }
};

TEST(ReconcileSub, FirstFetchTakesParsableLinksInOrder) {
  Feed f;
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
  const SubCache& c = f.fetch({"trojan://x@x.example.com:1", "bogus", "trojan://x@x.example.com:1", "trojan://y@y.example.com:1"});
  ASSERT_EQ(c.Nodes.size(), 2u);
  EXPECT_EQ(c.Nodes[0].Name, "node-1");
  EXPECT_EQ(c.Nodes[1].Name, "node-2");
}

TEST(ReconcileSub, StaleCountsThenGoneAndReturnKeepsFirstSeen) {
  Feed f;
  f.fetch({kA, kB});
  std::vector<std::pair<bool, int64_t>> seen;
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
  f.fetch({});
  f.fetch({});
  EXPECT_TRUE(f.fetch({}).Nodes.empty());
}

TEST(ReconcileSub, DamagedCountsDoNotOverflow) {
  SubCache prev{"s", 0, {CachedNode{"x", kA, fpOf(kA), true, INT64_MAX, 1, 1},
                         CachedNode{"y", kB, fpOf(kB), true, -7, 1, 1}}, std::nullopt};
  SubCache c = ReconcileSub(prev, "s", {}, 5);
  ASSERT_EQ(c.Nodes.size(), 1u);
  EXPECT_EQ(c.Nodes[0].StaleCount, -6);
}

}  // namespace
}  // namespace tovrask
