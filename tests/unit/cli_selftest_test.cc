#include "cli/selftest.h"

#include <gtest/gtest.h>

namespace tovrask {
namespace {

std::string names(const std::vector<SelftestCheck>& checks) {
  std::string out;
  for (const auto& c : checks) {
    out += c.Name + (c.OK ? "=ok" : "=FAIL(" + c.Err + ")") + "\n";
  }
  return out;
}

TEST(Selftest, BuiltInFixturesAllPass) {
  auto checks = selftestChecks(selftestLinks(), selftestDocument);
  EXPECT_EQ(
      names(checks),
      "parse:vless-reality=ok\nparse:vless-xhttp=ok\nparse:vmess-ws=ok\nparse:trojan=ok\n"
      "parse:ss=ok\nparse:hysteria2=ok\ngenerate:build=ok\ngenerate:marshal=ok\ngenerate:unmarshal=ok\n");
}

TEST(Selftest, FailuresAreRecordedWithoutStoppingTheRest) {
  SelftestFixtures fixtures = selftestLinks();
  fixtures[3].second = "ftp://trojan.example.com/x";
  auto checks = selftestChecks(fixtures, selftestDocument);
  EXPECT_EQ(
      names(checks),
      "parse:vless-reality=ok\nparse:vless-xhttp=ok\nparse:vmess-ws=ok\n"
      "parse:trojan=FAIL(unsupported scheme: ftp://trojan)\n"
      "parse:ss=ok\nparse:hysteria2=ok\ngenerate:build=ok\ngenerate:marshal=ok\ngenerate:unmarshal=ok\n");

  SelftestFixtures one = {{"ss", selftestLinks()[4].second}};
  auto noDNS = [](const std::vector<std::string>&) -> Result<Json> {
    return Json{{"log", Json::object()},
                {"inbounds", nullptr},
                {"outbounds", Json::array()},
                {"routing", Json::object()}};
  };
  EXPECT_EQ(names(selftestChecks(one, noDNS)),
            "parse:ss=ok\ngenerate:build=ok\ngenerate:marshal=ok\ngenerate:unmarshal=ok\n"
            "generate:key:dns=FAIL(missing key \"dns\")\n");

  auto notObject = [](const std::vector<std::string>&) -> Result<Json> { return Json::array(); };
  EXPECT_EQ(names(selftestChecks(one, notObject)),
            "parse:ss=ok\ngenerate:build=ok\ngenerate:marshal=ok\n"
            "generate:unmarshal=FAIL(cannot read a JSON array as an object)\n"
            "generate:key:log=FAIL(missing key \"log\")\ngenerate:key:dns=FAIL(missing key \"dns\")\n"
            "generate:key:inbounds=FAIL(missing key \"inbounds\")\n"
            "generate:key:outbounds=FAIL(missing key \"outbounds\")\n"
            "generate:key:routing=FAIL(missing key \"routing\")\n");

  auto broken = [](const std::vector<std::string>&) -> Result<Json> { return err("boom"); };
  EXPECT_EQ(names(selftestChecks(one, broken)), "parse:ss=ok\ngenerate:build=FAIL(boom)\n");
}

TEST(Selftest, ReportFormat) {
  EXPECT_EQ(selftestReport({{"parse:a", true, ""}, {"generate:key:dns", false, "missing <&>"}}),
            "[\n"
            "  {\n"
            "    \"name\": \"parse:a\",\n"
            "    \"ok\": true\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"generate:key:dns\",\n"
            "    \"ok\": false,\n"
            "    \"err\": \"missing \\u003c\\u0026\\u003e\"\n"
            "  }\n"
            "]");
}

}  // namespace
}  // namespace tovrask
