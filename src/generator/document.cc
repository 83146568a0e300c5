// The generation of the configuration document: the order of the builder's
// steps, the fixed sections and objects, and the tag helpers every step uses.
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "generator/builder.h"
#include "generator/dns.h"
#include "generator/generator.h"
#include "generator/ports.h"
#include "generator/rules.h"
#include "platform/text.h"
#include "sharelink/sharelink.h"

namespace tovrask {

// Names that differ can give the same result: "a.b" and "a b" both become "a-b". A name of two
// Chinese characters, a space and "01" becomes "---01", one "-" per character and not per byte.
std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "-" per code point; an invalid byte counts as one (len is then 1).
    size_t len;
    decodeRune(s, i, len);
    out += '-';
    i += len;
  }
  return out;
}

namespace {

// The sockopt of each connection the outbound makes: its own, and that of
// an xhttp link's download connection (extra.downloadSettings), which takes
// none of the outbound's (the parser drops a link's own). Both must be
// marked, or the router would divert the download into the proxy again,
// and both must take a chain's way, or the download would reach the server
// straight from the router.
template <class F>
void eachSockopt(Json& ob, F&& f) {
  auto sockopt = [](Json& holder) -> Json& {
    Json& so = holder["sockopt"];
    if (!so.is_object()) so = Json::object();
    return so;
  };
  if (!ob.is_object()) ob = Json::object();
  Json& ss = ob["streamSettings"];
  if (!ss.is_object()) ss = Json::object();
  f(sockopt(ss));
  if (auto x = ss.find("xhttpSettings"); x != ss.end() && x->is_object()) {
    if (auto e = x->find("extra"); e != x->end() && e->is_object()) {
      if (auto d = e->find("downloadSettings"); d != e->end() && d->is_object()) f(sockopt(*d));
    }
  }
}

}  // namespace

void withMark(Json& ob) {
  eachSockopt(ob, [](Json& so) { so["mark"] = kProxyMark; });
}

void withDialer(Json& ob, std::string_view tag) {
  eachSockopt(ob, [tag](Json& so) {
    if (tag.empty()) {
      so.erase("dialerProxy");
    } else {
      so["dialerProxy"] = std::string(tag);
    }
  });
}

std::vector<std::string> dedup(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  // The views point into `in`, which does not change here. Views into `out` would dangle once it
  // grows and moves its strings.
  std::unordered_set<std::string_view> seen;
  for (const auto& s : in) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

Json toAny(std::vector<std::string> in) {
  Json out = Json::array();
  // Json has no reserve of its own, so the underlying array is reached through get_ref.
  out.get_ref<Json::array_t&>().reserve(in.size());
  for (auto& s : in) out.push_back(std::move(s));
  return out;
}

// The lookup happens at the time of the call, so a balancer's tag must be in balTag before any
// rule that targets it is built; otherwise the rule would name it as an outbound.
void builder::setTargetTag(Json& rule, const std::string& tag) const {
  rule[balTag.contains(tag) ? "balancerTag" : "outboundTag"] = tag;
}

namespace {

// A list the builder never appended to is written as null.
Json listOrNull(Json& list) { return list.empty() ? Json() : std::move(list); }

Json observatorySection(const builder& b) {
  Json o = Json::object();
  o["subjectSelector"] = toAny(dedup(b.observatory));
  o["probeURL"] = b.probeURL;
  // The interval is copied along with the first probe URL even when it is empty, which overwrites
  // the builder's default; this restores it.
  o["probeInterval"] = b.probeItv.empty() ? std::string("60s") : b.probeItv;
  return o;
}

void apiSections(Json& doc) {
  doc["api"] = Json{{"tag", kApiTag}, {"services", Json::array({"StatsService", "ObservatoryService"})}};
  doc["stats"] = Json::object();
  doc["policy"] = Json{{"system",
                        {{"statsInboundUplink", true},
                         {"statsInboundDownlink", true},
                         {"statsOutboundUplink", true},
                         {"statsOutboundDownlink", true}}}};
}

// Here the outbound tag names the "api" section and not an entry of "outbounds", so no outbound
// has to be added for it.
Json apiRule() {
  return Json{{"type", "field"}, {"inboundTag", Json::array({kApiTag})}, {"outboundTag", kApiTag}};
}

// The kill switch: what no rule claimed is dropped instead of going direct.
Json killRule() { return Json{{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "block"}}; }

// Every step but the user rules: the probe settings, inbounds, outbounds,
// balancers and the chains' rules.
Status buildAllButRules(builder& b, bool withAPI) {
  const Model& m = b.m;
  // One observatory serves every group: the first group with a probe URL sets it.
  for (const auto& g : m.Groups) {
    if (!g.ProbeURL.empty()) {
      b.probeURL = g.ProbeURL;
      b.probeItv = g.ProbeInterval;
      break;
    }
  }

  auto devices = genDevicePlan(m);
  if (!devices) return std::unexpected(devices.error());
  b.devices = std::move(*devices);

  b.computeGroupFallback();
  b.findRulesWithoutDestinations();
  b.buildInbounds();

  // "direct" comes first, so traffic that matches no rule leaves directly.
  Json direct{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}};
  withMark(direct);
  b.addOutbound(std::move(direct));
  b.addOutbound(Json{{"tag", "block"}, {"protocol", "blackhole"}});

  if (auto s = b.buildGroups(); !s) return s;
  if (auto s = b.buildStandaloneNodes(); !s) return s;
  if (auto s = b.buildChains(); !s) return s;
  b.separateSelectors();
  b.buildEgresses();

  if (withAPI) {
    b.inbounds.push_back(Json{{"tag", kApiTag},
                              {"protocol", "dokodemo-door"},
                              {"listen", "127.0.0.1"},
                              {"port", kApiPort},
                              {"settings", {{"address", "127.0.0.1"}}}});
  }
  return {};
}

// The document's sections; "outbounds" and "routing"."rules" are the
// caller's.
Json layout(builder& b, bool withAPI) {
  const Model& m = b.m;
  Json doc = Json::object();
  doc["log"] = Json{{"loglevel", m.Globals.LogLevel.empty() ? std::string("warning") : m.Globals.LogLevel}};
  doc["dns"] = dnsRender(m);
  // listOrNull moves the list out of the builder, as it does for the balancers below, so this
  // function can run only once per builder and only after every step that appends to them.
  doc["inbounds"] = listOrNull(b.inbounds);
  // The null holds the place. buildConfigInternal assigns the real list over it, while GenDocument
  // keeps it and has the list written there through splices(). The same goes for "rules" below.
  doc["outbounds"] = Json();
  Json routing = Json::object();
  routing["domainStrategy"] = "IPIfNonMatch";
  routing["rules"] = Json();
  routing["balancers"] = listOrNull(b.balancers);
  doc["routing"] = std::move(routing);
  if (withAPI) apiSections(doc);
  if (!b.observatory.empty()) doc["observatory"] = observatorySection(b);
  return doc;
}

// The Model of BuildConfigFromLinks.
Result<Model> linksModel(const std::vector<std::string>& links) {
  Model m;
  m.Globals = defaultGlobals();
  Inbound lan;
  lan.Name = "lan";
  lan.Enabled = true;
  lan.Network = "lan";
  lan.TproxyPort = 12345;
  lan.TCP = lan.UDP = lan.Sniff = true;
  m.Inbounds.push_back(std::move(lan));

  int n = 0;
  for (const auto& raw : links) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    // Only usable lines are counted: a comment, a link, a blank line and another link give node1
    // and node2.
    ++n;
    Node node;
    node.Name = "node" + std::to_string(n);
    node.Enabled = true;
    node.URI = std::string(line);
    // The first group named exactly "main" collects the nodes.
    Group* main = nullptr;
    for (auto& g : m.Groups) {
      if (g.Name == "main") {
        main = &g;
        break;
      }
    }
    // The group is created with the first link, and later links append to it, so its members keep
    // the input order.
    if (main) {
      main->Nodes.push_back(node.Name);
    } else {
      Group g;
      g.Name = "main";
      g.Source = "manual";
      g.Subscription.clear();
      g.Strategy = "leastping";
      g.ProbeURL = kDefaultProbeURL;
      g.ProbeInterval = "60s";
      g.Nodes = {node.Name};
      m.Groups.push_back(std::move(g));
    }
    m.Nodes.push_back(std::move(node));
  }
  // Without a link there is no group "main" either, and the rule below would target a group that
  // does not exist.
  if (n == 0) return err("no usable share-links in input");

  Rule all;
  all.Name = "all";
  all.Enabled = true;
  all.Order = 100;
  all.Proto = "tcp,udp";
  all.Target = "group:main";
  all.Kill = "";
  m.Rules.push_back(std::move(all));
  return m;
}

}  // namespace

// A rule that could not be read without guessing is refused, never
// generated with a condition less; so is a target, hop or egress that
// names nothing, never sent direct, and a document whose listeners would
// share a port (the core would not start).
Status CheckModel(const Model& m) {
  for (const auto& r : m.Rules) {
    if (!r.Invalid.empty()) return err(r.Invalid);
  }
  if (auto st = genCheckTargets(m); !st) return st;
  return genCheckPorts(m);
}

Result<GenConfig> buildConfigInternal(const Model& m, bool withAPI) {
  if (auto s = CheckModel(m); !s) return std::unexpected(s.error());
  builder b(m);
  if (auto s = buildAllButRules(b, withAPI); !s) return std::unexpected(s.error());

  b.buildRoutingRules();
  if (withAPI) b.rules.insert(b.rules.begin(), apiRule());
  if (genGlobalClosed(m.Globals)) b.rules.push_back(killRule());

  Json doc = layout(b, withAPI);
  doc["outbounds"] = listOrNull(b.outbounds);
  doc["routing"]["rules"] = listOrNull(b.rules);
  return GenConfig{std::move(doc), std::move(b.warnings)};
}

Result<GenConfig> BuildConfig(const Model& m) { return buildConfigInternal(m, true); }

Result<GenConfig> BuildConfigFromLinks(const std::vector<std::string>& links) {
  auto m = linksModel(links);
  if (!m) return std::unexpected(m.error());
  return buildConfigInternal(*m, false);
}

// The builder keeps a reference to the Model, so the Model lives on the heap: moving the document
// moves only the pointers and the reference stays valid. b_ is made from *m_, so m_ must be
// initialized first.
GenDocument::GenDocument(std::unique_ptr<Model> m, bool withAPI)
    : m_(std::move(m)), b_(std::make_unique<builder>(*m_, true)), withAPI_(withAPI) {}
GenDocument::GenDocument(GenDocument&&) noexcept = default;
GenDocument& GenDocument::operator=(GenDocument&&) noexcept = default;
// Defaulted here, where builder is a complete type, as unique_ptr needs in order to delete it.
GenDocument::~GenDocument() = default;

Result<GenDocument> buildDocumentInternal(Model model, bool withAPI) {
  if (auto s = CheckModel(model); !s) return std::unexpected(s.error());
  GenDocument doc(std::make_unique<Model>(std::move(model)), withAPI);
  if (auto s = buildAllButRules(*doc.b_, withAPI); !s) return std::unexpected(s.error());
  doc.layout_ = layout(*doc.b_, withAPI);
  doc.b_->releaseBuildState();
  return doc;
}

Result<GenDocument> BuildDocument(Model m) { return buildDocumentInternal(std::move(m), true); }

Result<GenDocument> BuildDocumentFromLinks(const std::vector<std::string>& links) {
  auto m = linksModel(links);
  if (!m) return std::unexpected(m.error());
  return buildDocumentInternal(std::move(*m), false);
}

// The outbounds and the rules, in the order buildConfigInternal puts them.
std::vector<JsonSplice> GenDocument::splices() const {
  const builder& b = *b_;
  auto outbounds = [&b](JsonListWriter& out) {
    // Each link is read again here and its text written in place: the
    // document's outbounds are never held (a few microseconds a link,
    // against some 500 bytes of text kept for each).
    LinkRecord rec;
    std::string text;
    std::vector<JsonMember> members;
    Json tag, tree;
    for (const auto& e : b.outboundEntries) {
      if (!e.link) {
        out.element(b.otherOutbounds[e.object]);
        continue;
      }
      // The builder read this very text: it reads the same again.
      if (auto st = parseShareLinkInto(*e.link, rec); !st)
        throw std::logic_error("link read twice: " + st.error().message);
      members.clear();
      const std::string_view via = e.proxyTag == 0 ? std::string_view() : b.proxyTags[e.proxyTag - 1];
      if (rec.extra.is_null()) {
        text.clear();
        size_t ends[3];
        rec.appendMemberTexts(kProxyMark, via, text, ends);
        std::string_view t = text;
        members.push_back({"protocol", nullptr, t.substr(0, ends[0])});
        members.push_back({"settings", nullptr, t.substr(ends[0], ends[1] - ends[0])});
        members.push_back({"streamSettings", nullptr, t.substr(ends[1], ends[2] - ends[1])});
      } else {
        // An xhttp extra: marked as a tree (withMark marks its download
        // connection too).
        tree = rec.outbound("");
        tree.erase("tag");
        withMark(tree);
        if (!via.empty()) withDialer(tree, via);
        for (const auto& [key, value] : tree.items()) members.push_back({key, &value, {}});
      }
      tag = std::string(e.tag);
      members.push_back({"tag", &tag, {}});
      out.element(std::span<JsonMember>(members));
    }
  };
  auto rules = [&b, withAPI = withAPI_](JsonListWriter& out) {
    if (withAPI) out.element(apiRule());
    for (const Json& r : b.rules) out.element(r);  // the chains'
    builder::RuleListsText lists;
    std::vector<JsonMember> members;
    for (const Rule* r : b.userRulesInOrder()) {
      if (r->DstRuleset.empty()) {
        for (const Json& rule : b.routingRules(*r)) out.element(rule);
        continue;
      }
      // A ruleset's entries are written from its file's text.
      b.ruleListsText(*r, lists);
      for (const Json& rule : b.routingRulesWith(*r, Json(), Json(), lists.domains > 0, lists.ips > 0)) {
        members.clear();
        for (const auto& [key, value] : rule.items()) members.push_back({key, &value, {}});
        if (lists.domains > 0) members.push_back({"domain", nullptr, lists.domain});
        if (lists.ips > 0) members.push_back({"ip", nullptr, lists.ip});
        out.element(std::span<JsonMember>(members));
      }
    }
    if (genGlobalClosed(b.m.Globals)) out.element(killRule());
  };
  return {{&layout_.at("outbounds"), outbounds}, {&layout_.at("routing").at("rules"), rules}};
}

int GenDocument::writeFd(int fd, std::string_view trailer) const {
  return jsonWriteFd(fd, layout_, JsonStyle::Indented, trailer, splices());
}

std::string GenDocument::text() const { return jsonDump(layout_, JsonStyle::Indented, splices()); }

const GenWarnings& GenDocument::warnings() const { return b_->warnings; }

}  // namespace tovrask
