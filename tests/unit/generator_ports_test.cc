// The ports of the document and the router, and the collisions among them.
#include <gtest/gtest.h>

#include <set>

#include "generator/generator.h"
#include "generator/ports.h"
#include "subscription/fetch.h"
#include "support/model_fixtures.h"

namespace tovrask {
namespace {

using namespace fixtures;

Inbound inbound(std::string name, int64_t port, bool tcp = true, bool udp = true, bool enabled = true) {
  Inbound in;
  in.Name = std::move(name);
  in.TproxyPort = port;
  in.TCP = tcp;
  in.UDP = udp;
  in.Enabled = enabled;
  return in;
}

Chain chain(std::string name, StringList hops) {
  Chain c;
  c.Name = std::move(name);
  c.Hops.assign(hops.begin(), hops.end());
  return c;
}

std::vector<std::string> messages(const Model& m) {
  std::vector<std::string> out;
  for (const auto& c : genPortCollisions(m)) out.push_back(c.message());
  return out;
}

TEST(PortCollisions, Table) {
  // Three chains: "c" takes 10001 and 10002, "empty" none, "d" 10003.
  std::vector<Chain> chains = {chain("c", {"node:a", "node:a", "node:a"}), chain("empty", {}),
                               chain("d", {"node:a", "node:a"})};
  struct {
    const char* what;
    std::vector<Inbound> inbounds;
    std::vector<Chain> chains;
    std::vector<std::string> want;
  } cases[] = {
      {"the default inbound", {inbound("lan", 12345)}, {}, {}},
      {"the API port",
       {inbound("lan", 10853)},
       {},
       {R"(inbound "lan" tproxy_port 10853 collides with the API port)"}},
      {"the fetch proxy",
       {inbound("lan", 10808)},
       {},
       {R"(inbound "lan" tproxy_port 10808 collides with the fetch proxy port)"}},
      {"two inbounds share a port", {inbound("lan", 12345), inbound("guest", 12345)}, {}, {}},
      {"TCP and UDP of one port",
       {inbound("t", 5000, true, false), inbound("u", 10808, false, true)},
       {},
       {}},
      {"neither protocol listens for both",
       {inbound("both", 10808, false, false)},
       {},
       {R"(inbound "both" tproxy_port 10808 collides with the fetch proxy port)"}},
      {"a disabled inbound binds nothing", {inbound("off", 10853, true, true, false)}, {}, {}},
      {"chain loops, counted over the chains",
       {inbound("a", 10002), inbound("b", 10003), inbound("c", 10004)},
       chains,
       {R"(inbound "a" tproxy_port 10002 collides with chain "c" loop port)",
        R"(inbound "b" tproxy_port 10003 collides with chain "d" loop port)"}},
      {"every inbound on a taken port is named",
       {inbound("x", 10853), inbound("y", 10853, true, false)},
       {},
       {R"(inbound "x" tproxy_port 10853 collides with the API port)",
        R"(inbound "y" tproxy_port 10853 collides with the API port)"}},
  };
  for (const auto& c : cases) {
    Model m;
    m.Inbounds = c.inbounds;
    m.Chains = c.chains;
    EXPECT_EQ(messages(m), c.want) << c.what;
    auto st = genCheckPorts(m);
    EXPECT_EQ(st ? "" : st.error().message, c.want.empty() ? "" : c.want.front()) << c.what;
  }
}

TEST(PortCollisions, DeviceListeners) {
  Rule tablet;
  tablet.Src = {"aa:bb:cc:dd:ee:01"};
  Model m;
  m.Inbounds = {inbound("lan", 12345, true, false), inbound("guest", 61000)};
  m.Rules = {tablet};
  EXPECT_EQ(messages(m),
            (std::vector<std::string>{
                R"(inbound "guest" tproxy_port 61000 collides with device_ports listener "devices-1")"}));
  // The listeners bind the first inbound's protocols: a UDP-only inbound
  // on the port does not collide.
  m.Inbounds[1].TCP = false;
  EXPECT_EQ(messages(m), (std::vector<std::string>{}));
  m.Globals.DevicePorts = "10853-10860";
  EXPECT_EQ(
      messages(m),
      (std::vector<std::string>{R"(device_ports listener "devices-1" 10853 collides with the API port)"}));
  // A range that is none: refused as such, by the check and the generation.
  m.Globals.DevicePorts = "10860-10853";
  const std::string bad = R"(device_ports "10860-10853": not a range of ports (FIRST-LAST, 1-65535))";
  EXPECT_EQ(genCheckPorts(m).error().message, bad);
  EXPECT_EQ(BuildConfig(m).error().message, bad);
  EXPECT_EQ(BuildDocument(m).error().message, bad);
}

// What genPortsInUse lists is what the document binds: every inbound of
// the generated document (chain loops and the API included) and nothing else
// but the fetch proxy.
TEST(PortsInUse, AreTheDocumentsListeners) {
  Model m;
  m.Nodes = {node("a", kLinkA), node("b", kLinkB)};
  m.Groups = {manual("G", {"a", "b"})};
  m.Chains = {chain("c1", {"node:a", "group:G", "node:b"}), chain("none", {}),
              chain("c2", {"node:b", "node:a"})};
  m.Inbounds = {inbound("lan", 12345), inbound("off", 1, true, true, false),
                inbound("guest", 12346, false, true)};
  auto doc = BuildConfig(m);
  ASSERT_TRUE(doc) << doc.error().message;
  std::multiset<int64_t> bound;
  for (const auto& ib : doc->doc["inbounds"]) bound.insert(ib["port"].get<int64_t>());
  std::multiset<int64_t> listed;
  for (const auto& u : genPortsInUse(m)) {
    if (u.kind != PortUserKind::FetchProxy) listed.insert(u.port);
  }
  EXPECT_EQ(listed, bound);
  EXPECT_EQ("127.0.0.1:" + std::to_string(kFetchProxyPort), kSocksProxy);
}

TEST(PortCollisions, GenerationRefusesThem) {
  Model m;
  m.Inbounds = {inbound("lan", 12345), inbound("guest", 10853)};
  const std::string want = R"(inbound "guest" tproxy_port 10853 collides with the API port)";
  auto tree = BuildConfig(m);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message, want);
  auto written = BuildDocument(m);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, want);
}

}  // namespace
}  // namespace tovrask
