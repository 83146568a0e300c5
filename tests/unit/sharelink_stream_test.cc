#include <gtest/gtest.h>

#include "platform/json.h"
#include "sharelink/sharelink.h"

#include <utility>
#include <vector>

namespace tovrask {
namespace {

TEST(NormalizeTransport, Names) {
  const std::pair<std::string, std::string> cases[] = {
      {"h2", "http"},   {"http", "http"},     {"ws", "ws"},
      {"grpc", "grpc"}, {"xhttp", "xhttp"},   {"httpupgrade", "httpupgrade"},
      {"kcp", "kcp"},   {"quic", "quic"},     {"tcp", "tcp"},
      {"raw", "tcp"},   {"", "tcp"},          {"TCP", "tcp"},
      {"WS", "tcp"},    {"splithttp", "tcp"}, {"ws ", "tcp"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalizeTransport(in), want) << "input \"" << in << "\"";
  }
}

// The streamSettings of a VLESS link to "srv" with these parameters.
std::string streamOf(const std::string& network, const std::string& security,
                     const std::vector<std::pair<std::string, std::string>>& query) {
  std::string link = "vless://u@srv:1?type=" + network + "&security=" + security;
  for (const auto& [key, value] : query) {
    link += "&" + key + "=";
    for (char c : value) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                   c == '.' || c == '-';
      link += plain ? std::string(1, c) : std::string{'%', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
    }
  }
  auto ob = ParseShareLink(link, "t");
  return ob ? jsonDump((*ob)["streamSettings"], JsonStyle::Compact) : ob.error().message;
}

TEST(StreamSettings, Objects) {
  struct Case {
    std::string name, network, security;
    std::vector<std::pair<std::string, std::string>> query;
    std::string want;
  };
  const Case cases[] = {
      {"ws behind a CDN host, no sni",
       "ws",
       "tls",
       {{"host", "cdn.example"}},
       R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"cdn.example"},)"
       R"("wsSettings":{"host":"cdn.example","path":"/"}})"},
      {"tls with every member, sni before host",
       "tcp",
       "tls",
       {{"sni", "s.example"}, {"host", "h.example"}, {"fp", "firefox"}, {"alpn", "h2,http/1.1"}},
       R"({"network":"tcp","security":"tls","tlsSettings":{"alpn":["h2","http/1.1"],)"
       R"("fingerprint":"firefox","serverName":"s.example"}})"},
      {"alpn pieces kept as written",
       "tcp",
       "tls",
       {{"alpn", "h2,"}},
       R"({"network":"tcp","security":"tls","tlsSettings":{"alpn":["h2",""],"serverName":"srv"}})"},
      {"alpn single and spaced",
       "tcp",
       "tls",
       {{"alpn", " h2 ,,x"}},
       R"({"network":"tcp","security":"tls","tlsSettings":{"alpn":[" h2 ","","x"],"serverName":"srv"}})"},
      {"reality defaults",
       "tcp",
       "reality",
       {},
       R"({"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":"","serverName":"srv"},)"
       R"("security":"reality"})"},
      {"reality full, alpn ignored",
       "grpc",
       "reality",
       {{"sni", "s"},
        {"pbk", "KEY"},
        {"fp", "safari"},
        {"sid", "ab"},
        {"spx", "/x"},
        {"alpn", "h2"},
        {"serviceName", "svc"}},
       R"({"grpcSettings":{"serviceName":"svc"},"network":"grpc","realitySettings":{"fingerprint":"safari",)"
       R"("publicKey":"KEY","serverName":"s","shortId":"ab","spiderX":"/x"},"security":"reality"})"},
      {"reality server name from host",
       "tcp",
       "reality",
       {{"host", "h"}},
       R"({"network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":"","serverName":"h"},)"
       R"("security":"reality"})"},
      {"no security words but exact ones",
       "ws",
       "TLS",
       {{"path", "/w"}},
       R"({"network":"ws","wsSettings":{"path":"/w"}})"},
      {"security none", "ws", "none", {}, R"({"network":"ws","wsSettings":{"path":"/"}})"},
      {"grpc without serviceName",
       "grpc",
       "",
       {{"path", "/ignored"}},
       R"({"grpcSettings":{"serviceName":""},"network":"grpc"})"},
      {"http with two hosts, no path default",
       "http",
       "",
       {{"host", "a.example,b.example"}},
       R"({"httpSettings":{"host":["a.example","b.example"]},"network":"http"})"},
      {"http bare", "http", "", {}, R"({"httpSettings":{},"network":"http"})"},
      {"http with path", "http", "", {{"path", "/h"}}, R"({"httpSettings":{"path":"/h"},"network":"http"})"},
      {"xhttp without mode",
       "xhttp",
       "",
       {{"host", "x"}},
       R"({"network":"xhttp","xhttpSettings":{"host":"x","path":"/"}})"},
      {"xhttp with mode",
       "xhttp",
       "",
       {{"path", "/p"}, {"mode", "packet-up"}},
       R"({"network":"xhttp","xhttpSettings":{"mode":"packet-up","path":"/p"}})"},
      {"httpupgrade",
       "httpupgrade",
       "",
       {{"path", "/u"}, {"host", "hu"}},
       R"({"httpupgradeSettings":{"host":"hu","path":"/u"},"network":"httpupgrade"})"},
      {"kcp adds nothing", "kcp", "", {{"path", "/k"}, {"host", "k"}}, R"({"network":"kcp"})"},
      {"quic adds nothing", "quic", "", {}, R"({"network":"quic"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(streamOf(c.network, c.security, c.query), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tovrask
