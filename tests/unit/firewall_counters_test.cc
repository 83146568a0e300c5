// Counter names and the readers of nft -j replies.
#include <gtest/gtest.h>

#include "firewall/counters.h"

namespace tovrask {
namespace {

// A character other than a letter, digit or underscore becomes one underscore, counted per
// character: the eight bytes of the four Cyrillic letters give four. A blank name falls back to
// the order, and -3 turns into order__3 because the minus is replaced too. A name with text in it
// is not trimmed, so " a " keeps both blanks as underscores.
TEST(NftCounterNames, Table) {
  struct Case {
    std::string name;
    int64_t order;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Kids TV", 0, "c_rule_Kids_TV"},
      {"", 20, "c_rule_order_20"},
      {"   ", 5, "c_rule_order_5"},
      {"", -3, "c_rule_order__3"},
      {" a ", 1, "c_rule__a_"},
      {"\xd0\x94\xd0\xb5\xd1\x82\xd0\xb8", 1, "c_rule_____"},  // four Cyrillic letters
      {"a\xff"
       "b",
       1, "c_rule_a_b"},
      {"a-b", 1, "c_rule_a_b"},
      {"a.b", 1, "c_rule_a_b"},
      {"x_1", 1, "c_rule_x_1"},
  };
  for (const auto& c : cases) {
    Rule r;
    r.Name = c.name;
    r.Order = c.order;
    EXPECT_EQ(nftRuleCounter(r), c.want) << "name [" << c.name << "]";
  }
  EXPECT_EQ(nftIdent(""), "unnamed");
  // An Inbound left at its defaults gives the lan counter.
  Inbound in;
  EXPECT_EQ(nftInCounter(in), "c_in_lan");
  in.Name = "lan-guest";
  EXPECT_EQ(nftInCounter(in), "c_in_lan_guest");
}

using Counts = std::map<std::string, std::pair<uint64_t, uint64_t>>;

// Plain pairs can be compared and printed by gtest, so a failing case shows its numbers.
Counts flat(const std::map<std::string, nftCount>& m) {
  Counts out;
  for (const auto& [k, v] : m) out[k] = {v.Packets, v.Bytes};
  return out;
}

TEST(NftParseClients, Table) {
  struct Case {
    const char* name;
    std::string reply;
    Counts want;
  };
  std::vector<Case> cases = {
      {"metainfo and one set",
       R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
         {"set": {"family": "inet", "name": "clients", "table": "kelmor", "type": "ipv4_addr",
          "handle": 1, "flags": ["dynamic"],
          "elem": [{"elem": {"val": "192.168.1.10", "counter": {"packets": 3, "bytes": 180}}}]}}]})",
       {{"192.168.1.10", {3, 180}}}},
      {"empty set has no elem key", R"({"nftables": [{"set": {"name": "clients6"}}]})", {}},
      {"later element wins, empty val skipped",
       R"({"nftables": [{"set": {"elem": [
          {"elem": {"val": "fd00::1", "counter": {"packets": 1, "bytes": 2}}},
          {"elem": {"val": "", "counter": {"packets": 9, "bytes": 9}}},
          {"elem": {"val": "fd00::1", "counter": {"packets": 5, "bytes": 6}}}]}}]})",
       {{"fd00::1", {5, 6}}}},
      {"a malformed element skips its whole entry, other entries stay",
       R"({"nftables": [
          {"set": {"elem": [{"elem": {"val": "10.0.0.1", "counter": {"packets": 1, "bytes": 1}}}]}},
          {"set": {"elem": [{"elem": {"val": "10.0.0.2", "counter": {"packets": 1, "bytes": 1}}},
                            "10.0.0.3"]}},
          {"set": {"elem": [{"elem": {"val": "10.0.0.4", "counter": {"packets": "x"}}}]}}]})",
       {{"10.0.0.1", {1, 1}}}},
      {"not the expected shape", R"({"nftables": {"set": {}}})", {}},
      {"not JSON", "Error: No such file or directory", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(flat(nftParseClients(c.reply)), c.want) << c.name;
}

// Here each counter stands alone: 1.5 packets, an empty name or a non-object value loses just that
// counter. A missing bytes value reads as 0, as for c_c.
TEST(NftParseCounters, Table) {
  struct Case {
    const char* name;
    std::string reply;
    Counts want;
  };
  std::vector<Case> cases = {
      {"named counters",
       R"({"nftables": [{"metainfo": {"version": "1.0.6"}},
         {"counter": {"family": "inet", "name": "c_in_lan", "table": "kelmor", "handle": 3,
                      "packets": 10, "bytes": 1500}},
         {"counter": {"family": "inet", "name": "c_rule_kids", "table": "kelmor", "handle": 2,
                      "packets": 0, "bytes": 0}}]})",
       {{"c_in_lan", {10, 1500}}, {"c_rule_kids", {0, 0}}}},
      {"bad entries skipped, the rest kept",
       R"({"nftables": [{"counter": {"name": "", "packets": 1, "bytes": 1}},
         {"counter": {"name": "c_a", "packets": 1.5, "bytes": 1}},
         {"counter": "c_b"},
         {"counter": {"name": "c_c", "packets": 7}}]})",
       {{"c_c", {7, 0}}}},
      {"not JSON", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(flat(nftParseCounters(c.reply)), c.want) << c.name;
}

// nft's reply is outside input: an entry nested a million levels deep must
// read as an unexpected shape, not overflow the stack.
TEST(NftParseReplies, DeepNestingReadsAsEmpty) {
  const size_t depth = 1000000;
  // A valid counter comes first, yet the expected result is empty: the reply is refused as a
  // whole, with nothing kept from before the deep part.
  std::string deep = R"({"nftables": [{"counter": {"name": "c_in_lan", "packets": 1, "bytes": 2}}, )";
  deep += std::string(depth, '[') + std::string(depth, ']') + "]}";
  EXPECT_EQ(flat(nftParseCounters(deep)), Counts{});
  EXPECT_EQ(flat(nftParseClients(deep)), Counts{});
  // Here the nesting sits under elem, where the client reader looks for addresses, rather than
  // beside the entries.
  std::string deepSet =
      R"({"nftables": [{"set": {"elem": )" + std::string(depth, '[') + std::string(depth, ']') + "}}]}";
  EXPECT_EQ(flat(nftParseClients(deepSet)), Counts{});
}

}  // namespace
}  // namespace tovrask
