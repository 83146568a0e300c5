// Every link form keeps its outbound, its fingerprint and its parse error:
// caches written by earlier versions keep their nodes' identities only if
// the same link gives the same fingerprint. tests/fixtures/sharelink_corpus.jsonl
// was written by the parser that built a JSON tree per link, from every link
// the unit tests parse, the fuzz corpus, the benchmarks' links and links made
// for the edge cases of each scheme.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/json.h"
#include "sharelink/sharelink.h"
#include "subscription/identity.h"

namespace tovrask {
namespace {

struct Entry {
  std::string link;
  Json want;
};

std::vector<Entry> corpus() {
  std::ifstream in(std::string(TOVRASK_SOURCE_DIR) + "/tests/fixtures/sharelink_corpus.jsonl");
  std::vector<Entry> out;
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line);
    std::string hex = j["link"], link;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      link += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    out.push_back({std::move(link), std::move(j)});
  }
  return out;
}

// Text as the corpus holds it: invalid UTF-8 written as U+FFFD.
std::string asWritten(const std::string& s) { return jsonDump(Json(s)); }

TEST(LinkCorpus, OutboundsFingerprintsAndErrorsAsBefore) {
  auto entries = corpus();
  ASSERT_GT(entries.size(), 500u);
  std::vector<std::string> links;
  for (const Entry& e : entries) {
    const Json& want = e.want;
    auto skip = linkSkipReason(e.link);
    EXPECT_EQ(skip ? Json(*skip) : Json(), want["skip"]) << want["link"];
    auto ob = ParseShareLink(e.link, "t");
    if (want.contains("error")) {
      ASSERT_FALSE(ob.has_value()) << want["link"];
      EXPECT_EQ(asWritten(ob.error().message), asWritten(want["error"])) << want["link"];
      continue;
    }
    ASSERT_TRUE(ob.has_value()) << want["link"] << ": " << ob.error().message;
    EXPECT_EQ(jsonDump(*ob, JsonStyle::Compact), want["outbound"].get<std::string>()) << want["link"];
    EXPECT_EQ(Fingerprint(*ob), want["fingerprint"]) << want["link"];
    // The record gives the fingerprint without a tree.
    auto rec = parseLinkRecord(e.link);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(fingerprintText(fingerprintKeyOf(*rec)), want["fingerprint"]) << want["link"];
    EXPECT_EQ(extractIdentity(*rec), extractIdentity(*ob)) << want["link"];
    links.push_back(e.link);
  }

  // All of them in one list, as a subscription update reads them: each
  // usable link's key, on every CPU, with one record per thread reused.
  std::vector<std::string> all;
  for (int round = 0; round < 4; ++round) {
    for (const Entry& e : entries) all.push_back(e.link);
  }
  IdentifiedLinks ids = identifyLinks(all);
  size_t rejected = 0;
  for (size_t k = 0; k < all.size(); ++k) {
    const Json& want = entries[k % entries.size()].want;
    bool usable = want["skip"].is_null();
    if (!usable) {
      ASSERT_LT(rejected, ids.rejected.size());
      EXPECT_EQ(ids.rejected[rejected].first, k);
      // A line of another scheme is not a link the parser reads: the body
      // reader counts it under its scheme before it asks.
      std::string skip = want["skip"];
      EXPECT_EQ(ids.rejected[rejected].second, skip.starts_with("unknown scheme ") ? "unparsable link" : skip)
          << want["link"];
      ++rejected;
    } else {
      EXPECT_EQ(fingerprintText(ids.keys[k]), want["fingerprint"]) << want["link"];
    }
  }
  EXPECT_EQ(rejected, ids.rejected.size());
}

}  // namespace
}  // namespace tovrask
