/*
 * Runs share links through parsing, document building, serializing and reading back, and records
 * the outcome of these steps as named checks. The list of checks is the only thing passed on: the
 * report and the exit status are both derived from it. The builder comes in as a parameter, so the
 * same checks can run against another one. With the six built-in links, a clean run gives nine
 * records: six parses, then build, marshal and unmarshal.
 */
#include "cli/selftest.h"

#include "cli/commands.h"
#include "cli/output.h"
#include "generator/generator.h"
#include "platform/text.h"
#include "sharelink/sharelink.h"

namespace tovrask {

namespace {

// Placeholder hosts, ids and keys only: nothing here names a real server.
// The VMess body is the standard, padded base64 of
// {"v":"2","ps":"selftest-vmess","add":"vmess.example.com","port":"443",
//  "id":"00000000-0000-4000-8000-000000000002","aid":"0","scy":"auto",
//  "net":"ws","host":"vmess.example.com","path":"/vm","tls":"tls"};
// the Shadowsocks body that of
// aes-256-gcm:placeholder-password@ss.example.com:8443.
const SelftestFixtures kLinks = {
    {"vless-reality",
     "vless://00000000-0000-4000-8000-000000000001@reality.example.com:443"
     "?type=tcp&security=reality&pbk=PLACEHOLDERpublicKEY0000000000000000000000A"
     "&sid=0123abcd&sni=www.microsoft.com&flow=xtls-rprx-vision&fp=chrome"
     "#selftest-reality"},
    {"vless-xhttp",
     "vless://00000000-0000-4000-8000-000000000003@xhttp.example.com:8443"
     "?type=xhttp&security=tls&path=%2Fxh&host=cdn.example.com&sni=cdn.example.com"
     "#selftest-xhttp"},
    {"vmess-ws",
     "vmess://eyJ2IjoiMiIsInBzIjoic2VsZnRlc3Qtdm1lc3MiLCJhZGQiOiJ2bWVzcy5leGFtcGxlLmNvbSIsInBvcnQi"
     "OiI0NDMiLCJpZCI6IjAwMDAwMDAwLTAwMDAtNDAwMC04MDAwLTAwMDAwMDAwMDAwMiIsImFpZCI6IjAiLCJzY3kiOiJh"
     "dXRvIiwibmV0Ijoid3MiLCJob3N0Ijoidm1lc3MuZXhhbXBsZS5jb20iLCJwYXRoIjoiL3ZtIiwidGxzIjoidGxzIn0="},
    {"trojan",
     "trojan://placeholder-password@trojan.example.com:443"
     "?security=tls&sni=trojan.example.com&type=tcp#selftest-trojan"},
    {"ss", "ss://YWVzLTI1Ni1nY206cGxhY2Vob2xkZXItcGFzc3dvcmRAc3MuZXhhbXBsZS5jb206ODQ0Mw==#selftest-ss"},
    {"hysteria2",
     "hysteria2://placeholder-password@hy.example.com:443,20000-30000/"
     "?sni=hy.example.com&obfs=salamander&obfs-password=placeholder&hop-interval=30&up=50&down=100"
     "#selftest-hysteria2"},
};

// A null `e` means the check passed. The message is copied, so `e` may point to an error that
// lives only until the call returns.
SelftestCheck check(std::string name, const Error* e) {
  return SelftestCheck{std::move(name), e == nullptr, e ? e->message : std::string()};
}

}  // namespace

const SelftestFixtures& selftestLinks() { return kLinks; }

Result<Json> selftestDocument(const std::vector<std::string>& links) {
  auto built = BuildConfigFromLinks(links);
  if (!built) return std::unexpected(built.error());
  // The explicit move matters: a member of a local is not moved by a plain return, and the whole
  // document tree would be copied.
  return std::move(built->doc);
}

std::vector<SelftestCheck> selftestChecks(const SelftestFixtures& fixtures, const SelftestBuild& build) {
  std::vector<SelftestCheck> checks;
  std::vector<std::string> links;
  for (const auto& [name, link] : fixtures) {
    LinkCheck lc;
    auto ob = ParseShareLink(link, name, &lc);
    // A fixture the core would refuse fails here: the document leaves it out.
    if (ob && lc.coreRefuses()) ob = err(lc.refusalMessage());
    checks.push_back(check("parse:" + name, ob ? nullptr : &ob.error()));
    // The link is added even when its parse check failed, so the builder gets the complete fixture
    // list.
    links.push_back(link);
  }

  auto doc = build(links);
  checks.push_back(check("generate:build", doc ? nullptr : &doc.error()));
  // Without a document nothing further can be checked, so the list ends with the failed build
  // record.
  if (!doc) return checks;

  // The writer does not fail (invalid UTF-8 is replaced), so marshalling
  // always passes; the record is kept so the report reads the same way.
  std::string text = jsonDump(*doc, JsonStyle::Compact);
  checks.push_back(check("generate:marshal", nullptr));

  // Stays an empty object when reading back fails, so all five key checks below then fail as well.
  Json back = Json::object();
  auto parsed = jsonParse(text);
  if (!parsed) {
    checks.push_back(check("generate:unmarshal", &parsed.error()));
  } else if (!parsed->is_object()) {
    Error e{std::string("cannot read a JSON ") + parsed->type_name() + " as an object"};
    checks.push_back(check("generate:unmarshal", &e));
  } else {
    back = std::move(*parsed);
    checks.push_back(check("generate:unmarshal", nullptr));
  }
  for (const char* key : {"log", "dns", "inbounds", "outbounds", "routing"}) {
    // Only a missing key leaves a record; a key that is present adds nothing to the report.
    if (!back.contains(key)) {
      Error e{"missing key " + quote(key)};
      checks.push_back(check(std::string("generate:key:") + key, &e));
    }
  }
  return checks;
}

std::string selftestReport(const std::vector<SelftestCheck>& checks) {
  OrderedJson list = OrderedJson::array();
  for (const auto& c : checks) {
    OrderedJson o = OrderedJson::object();
    o["name"] = c.Name;
    o["ok"] = c.OK;
    // A failure whose message is empty therefore shows only as "ok": false.
    if (!c.Err.empty()) o["err"] = c.Err;
    list.push_back(std::move(o));
  }
  return jsonDump(list, JsonStyle::Indented);
}

int cmdSelftest(const Args&) {
  auto checks = selftestChecks(selftestLinks(), selftestDocument);
  // The report is printed before the status is worked out, so a failing run still shows every
  // record.
  writeStdout(selftestReport(checks) + "\n");
  for (const auto& c : checks) {
    if (!c.OK) return 1;
  }
  return 0;
}

}  // namespace tovrask
