#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/text.h"
#include "sharelink/sharelink.h"

namespace tovrask {
namespace {

constexpr const char* kPin =
    "9A:4F:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:01";

std::string parsed(const std::string& link) {
  auto ob = ParseShareLink(link, "t");
  EXPECT_TRUE(ob.has_value()) << quote(link) << ": " << (ob ? "" : ob.error().message);
  return ob ? jsonDump(*ob, JsonStyle::Compact) : std::string();
}

// The outbound of a link without finalmask around `mask`, for the cases that
// differ only there.
std::string withMask(const std::string& mask) {
  return R"({"protocol":"hysteria","settings":{"address":"h.example","port":443,"version":2},)"
         R"("streamSettings":{)" +
         (mask.empty() ? std::string() : R"("finalmask":)" + mask + ",") +
         R"("hysteriaSettings":{"auth":"pw","version":2},"network":"hysteria","security":"tls",)"
         R"("tlsSettings":{"alpn":["h3"],"serverName":"h.example"}},"tag":"t"})";
}

TEST(ParseHysteria2, Objects) {
  struct Case {
    std::string link, want;
  } cases[] = {
      {"hysteria2://hy-secret@hk.example.net:443/"
       "?sni=hk.example.net&obfs=salamander&obfs-password=ob#HK%20hy2",
       R"({"protocol":"hysteria","settings":{"address":"hk.example.net","port":443,"version":2},)"
       R"("streamSettings":{"finalmask":{"udp":[{"settings":{"password":"ob"},"type":"salamander"}]},)"
       R"("hysteriaSettings":{"auth":"hy-secret","version":2},"network":"hysteria","security":"tls",)"
       R"("tlsSettings":{"alpn":["h3"],"serverName":"hk.example.net"}},"tag":"t"})"},
      // hy2, a user:pass auth, a port list in the authority, a pin that
      // makes insecure=1 harmless, and the core's own TLS parameters.
      {std::string("hy2://user:pa%3Ass@198.51.100.60:443,20000-40000/?insecure=1&sni=s.example&pinSHA256=") +
           kPin + "&vcn=v.example&ech=AEX%2B#hop+pinned",
       R"({"protocol":"hysteria","settings":{"address":"198.51.100.60","port":443,"version":2},)"
       R"("streamSettings":{"finalmask":{"quicParams":{"udpHop":{"ports":"443,20000-40000"}}},)"
       R"("hysteriaSettings":{"auth":"user:pa:ss","version":2},"network":"hysteria","security":"tls",)"
       R"("tlsSettings":{"alpn":["h3"],"echConfigList":"AEX+","pinnedPeerCertSha256":")" +
           std::string(kPin) +
           R"(","serverName":"s.example","verifyPeerCertByName":"v.example"}},"tag":"t"})"},
      // Defaults: port 443, the host as server name, nothing under finalmask.
      {"hysteria2://pw@h.example", withMask("")},
      {"hysteria2://pw@h.example:443/?obfs=&up=0&down=0&hop-interval=30", withMask("")},
      // An IPv6 server with a range for its ports, an escaped auth, no sni.
      {"hysteria2://a%40b@[2001:db8::1]:20000-30000?hop-interval=3-10&up=50&down=100%20Mbps&pcs=" +
           std::string(64, 'a'),
       R"({"protocol":"hysteria","settings":{"address":"2001:db8::1","port":20000,"version":2},)"
       R"("streamSettings":{"finalmask":{"quicParams":{"brutalDown":"100 mbps","brutalUp":"50 mbps",)"
       R"("congestion":"brutal","udpHop":{"interval":"5-10","ports":"20000-30000"}}},)"
       R"("hysteriaSettings":{"auth":"a@b","version":2},"network":"hysteria","security":"tls",)"
       R"("tlsSettings":{"alpn":["h3"],"pinnedPeerCertSha256":")" +
           std::string(64, 'a') + R"(","serverName":"2001:db8::1"}},"tag":"t"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.link), c.want) << c.link;
}

TEST(ParseHysteria2, PortListInTheAuthorityIsTheHopList) {
  // The forms a body reader writes and the ones providers serve meet.
  EXPECT_EQ(parsed("hy2://pw@h.example:443,20000-40000/?hop-interval=30"),
            parsed("hysteria2://pw@h.example:443/?mport=443%2C20000-40000&hop-interval=30"));
  // "mport" names the hop list when both are given.
  EXPECT_EQ(parsed("hy2://pw@h.example:443,20000-40000?mport=30000-31000"),
            withMask(R"({"quicParams":{"udpHop":{"ports":"30000-31000"}}})"));
  EXPECT_EQ(parsed("hy2://pw@h.example:443?mport=1000,2000-3000"),
            withMask(R"({"quicParams":{"udpHop":{"ports":"1000,2000-3000"}}})"));
}

TEST(ParseHysteria2, HopIntervalAndBandwidth) {
  struct Case {
    std::string query, quicParams;
  } cases[] = {
      {"mport=2000-3000&hop-interval=30", R"({"udpHop":{"interval":"30","ports":"2000-3000"}})"},
      {"mport=2000-3000&hop-interval=15-30", R"({"udpHop":{"interval":"15-30","ports":"2000-3000"}})"},
      {"mport=2000-3000&hop-interval=30-15", R"({"udpHop":{"interval":"15-30","ports":"2000-3000"}})"},
      {"mport=2000-3000&hop-interval=30s", R"({"udpHop":{"interval":"30","ports":"2000-3000"}})"},
      // The core refuses under 5 s: the client's own choice is raised.
      {"mport=2000-3000&hop-interval=1", R"({"udpHop":{"interval":"5","ports":"2000-3000"}})"},
      {"mport=2000-3000&hop-interval=0-3", R"({"udpHop":{"interval":"5","ports":"2000-3000"}})"},
      {"mport=2000-3000&hop-interval=3-10", R"({"udpHop":{"interval":"5-10","ports":"2000-3000"}})"},
      // A bare number is Mbps (the core would read bits per second).
      {"up=50", R"({"brutalUp":"50 mbps","congestion":"brutal"})"},
      {"down=50%20Mbps", R"({"brutalDown":"50 mbps","congestion":"brutal"})"},
      {"up=100mbps&down=1.5%20G", R"({"brutalDown":"1.5 gbps","brutalUp":"100 mbps","congestion":"brutal"})"},
      {"up=600%20kbps", R"({"brutalUp":"600 kbps","congestion":"brutal"})"},
      {"up=+50+", R"({"brutalUp":"50 mbps","congestion":"brutal"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed("hysteria2://pw@h.example?" + c.query),
              withMask(R"({"quicParams":)" + c.quicParams + "}"))
        << c.query;
  }
}

TEST(ParseHysteria2, Errors) {
  struct Case {
    std::string link, want;
  } cases[] = {
      {"hysteria2://pw@:443", "hysteria2: bad host/port"},
      {"hy2://pw@", "hysteria2: bad host/port"},
      // The password is the user part: none of it is shown.
      {"hysteria2://secret@h:x", R"(parse "hysteria2://xxxxx@h:x": invalid port ":x" after host)"},
      {"hy2://user:secret@h:1#%zz", R"(parse "hy2://xxxxx@h:1#%zz": invalid URL escape "%zz")"},
      {"hysteria2://pw@h:443,abc", "hysteria2: bad port list"},
      {"hysteria2://pw@h:0-5", "hysteria2: bad port list"},
      {"hysteria2://pw@h:5-1", "hysteria2: bad port list"},
      {"hysteria2://pw@h:1,65536", "hysteria2: bad port list"},
      {"hysteria2://pw@[::1]:1,", "hysteria2: bad port list"},
      {"hysteria2://pw@h?mport=1-", R"(hysteria2: bad mport "1-")"},
      {"hysteria2://pw@h?mport=env:PORTS", R"(hysteria2: bad mport "env:PORTS")"},
      {"hysteria2://pw@h?mport=1&hop-interval=x", R"(hysteria2: bad hop-interval "x")"},
      {"hysteria2://pw@h?mport=1&hop-interval=5-", R"(hysteria2: bad hop-interval "5-")"},
      {"hysteria2://pw@h?obfs=xplus", R"(hysteria2: unsupported obfs "xplus")"},
      {"hysteria2://pw@h?obfs=salamander", "hysteria2: salamander without an obfs-password"},
      {"hysteria2://pw@h?pinSHA256=abc", "hysteria2: bad pinSHA256"},
      {"hysteria2://pw@h?pcs=" + std::string(63, 'a'), "hysteria2: bad pcs"},
      {"hysteria2://pw@h?up=5%20furlongs", R"(hysteria2: bad bandwidth up="5 furlongs")"},
      {"hysteria2://pw@h?down=1.2.3", R"(hysteria2: bad bandwidth down="1.2.3")"},
      {"hysteria2://pw@h?down=mbps", R"(hysteria2: bad bandwidth down="mbps")"},
      // The core refuses under 65,536 bytes a second.
      {"hysteria2://pw@h?up=500kbps", R"(hysteria2: bandwidth up="500kbps" below 512 kbps)"},
  };
  for (const auto& c : cases) {
    auto ob = ParseShareLink(c.link, "t");
    ASSERT_FALSE(ob.has_value()) << c.link << " gave " << jsonDump(*ob, JsonStyle::Compact);
    EXPECT_EQ(ob.error().message, c.want) << c.link;
  }
}

}  // namespace
}  // namespace tovrask
