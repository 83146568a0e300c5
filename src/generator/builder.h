// The state of one generation of the xray configuration document.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "generator/api.h"
#include "model/device_classes.h"
#include "model/model.h"
#include "platform/error.h"
#include "platform/json.h"
#include "sharelink/record.h"

namespace re2 {
class RE2;
}

namespace tovrask {

inline constexpr int kProxyMark = 255;  // socket mark of the proxy's own traffic
inline constexpr int kFirstSocksPort = 10001;

struct builder {
  const Model& m;
  // How outbounds are kept. As trees (the default), in `outbounds`: the
  // document is one tree. As text (GenDocument, the document written as it
  // is built), in `outboundEntries`: each share link's outbound is kept
  // once, as the text of its members, and every use of it as a reference.
  const bool textOutbounds = false;
  Json inbounds = Json::array();
  Json outbounds = Json::array();
  Json rules = Json::array();
  Json balancers;  // null until a balancer is appended: written as null
  std::vector<std::string> observatory;
  int socksPort = kFirstSocksPort;
  // Tags of outbounds and group members, each kept once in `tagText`: a
  // document of 50,000 nodes has as many tags, which the emitted set, the
  // groups and the outbound entries name.
  TextArena tagText;
  std::unordered_set<std::string_view> emittedTag;
  std::map<std::string, std::string> groupTag;
  std::set<std::string> balTag;
  std::map<std::string, std::string> egressTag;
  std::map<std::string, std::string> groupFallback;
  std::map<std::string, std::string> chainTag;  // chain name -> exit tag its first chain received
  // Every emitted group (plain or chain layer): its balancer (index into
  // `balancers`, or -1), selector prefix, member tags and observatory
  // subject (index into `observatory`, or -1), for separateSelectors.
  struct EmittedGroup {
    long balancer = -1;
    std::string prefix;
    std::string balTag;
    std::vector<std::string_view> members;
    long subject = -1;
  };
  std::vector<EmittedGroup> emittedGroups;
  std::string probeURL = kDefaultProbeURL;
  std::string probeItv = "60s";
  // The device classes of the rules and their listeners (set before the
  // inbounds are built).
  DevicePlan devices;

  // Share links already turned into outbound trees in this generation, by
  // the Model's URI: the index in `outbounds` of the first one, or why the
  // link gives none (its parse error, or what the core would refuse in it).
  // Groups over one subscription and the chain layers that reuse a group
  // emit the same link under many tags; copying the first outbound and
  // re-tagging it is cheaper than building it again (see emitNode). Kept as
  // text, a link is read again where it is written instead, and only the
  // links that give no outbound are here, with why.
  struct LinkOutbound {
    size_t index = 0;
    bool hysteria = false;  // its transport dials by itself, never through another outbound
  };
  std::unordered_map<std::string_view, Result<LinkOutbound>> linkOutbound;
  LinkRecord record;  // the link being read, reused link after link

  // Enabled rules whose destinations all come from rulesets that give none:
  // without a destination the rule would take every destination, so it is
  // left out of the routing (findRulesWithoutDestinations).
  std::unordered_set<const Rule*> noDestination;

  // Nodes left out of the document, one line each ("node "NAME": REASON;
  // left out"), in the order they were met; the command prints them.
  std::vector<std::string> warnings;
  std::unordered_set<std::string> warned;

  // One outbound of the document as the writer makes it: a link's (the
  // Model's URI, read again and written as text where the list is written,
  // so no outbound text is held), its tag and the tag it dials through, if
  // any; or any other, as a tree of `otherOutbounds`. 32 bytes: a document
  // of 50,000 nodes has as many.
  struct OutboundEntry {
    const std::string* link = nullptr;  // null: otherOutbounds[object]
    std::string_view tag;               // a view of tagText
    uint32_t object = 0;
    uint32_t proxyTag = 0;  // 1 + its index in proxyTags; 0: none
  };
  std::vector<Json> otherOutbounds;
  std::vector<std::string_view> proxyTags;  // views of tagText
  std::vector<OutboundEntry> outboundEntries;

  // Lazily built indexes of the Model for group membership (groups.cc).
  mutable std::unordered_map<std::string_view, std::vector<const Node*>> nodesBySub;
  mutable std::unordered_map<const Group*, std::vector<const Node*>> memberCache;

  explicit builder(const Model& model, bool asText = false) : m(model), textOutbounds(asText) {}

  // Frees what only the building needed (the emitted tags, the groups'
  // members, the membership indexes), before the document is written.
  void releaseBuildState();

  // Steps of the generation, in the order buildConfigInternal calls them.
  void computeGroupFallback();          // rules.cc
  void buildInbounds();                 // inbounds.cc
  Status buildGroups();                 // groups.cc
  Status buildStandaloneNodes();        // groups.cc
  Status buildChains();                 // chains.cc
  void buildEgresses();                 // egress.cc
  void findRulesWithoutDestinations();  // rules.cc
  void buildRoutingRules();             // rules.cc

  // Appends the outbound of node `n`'s share link under `tag`, marked, and
  // dialing through `proxyTag` when that is not empty; or returns why the
  // node has none: the link's parse error, what the core refuses in it
  // (LinkCheck::refusalMessage), or a hysteria node asked to dial through
  // another outbound (groups.cc).
  Status emitNode(const Node& n, std::string_view tag, std::string_view proxyTag);
  // `tag` kept in tagText.
  std::string_view keepTag(std::string_view tag) { return tagText.put(tag); }
  // Notes node `n` as left out of the document for `why` (once per text).
  void warnLeftOut(const Node& n, std::string_view where, const std::string& why);
  // Appends an outbound that comes from no share link.
  void addOutbound(Json ob);

  // Groups (groups.cc). A member without an outbound is left out with a
  // warning that names `where` (the chain layer, or nothing for a group of
  // its own).
  Result<std::string> emitGroup(const Group& g, const std::string& prefix, const std::string& balTagName,
                                const std::string& proxyTag, std::string_view where = {});
  std::vector<const Node*> groupMembers(const Group& g) const;
  // Selectors match tags by prefix: a group whose prefix also starts another
  // group's tags ("g_hk_" and group hk_fast) lists its own members instead.
  void separateSelectors();
  std::vector<Node> resolveGroupMembers(const Group& g) const;

  // Chains (chains.cc).
  Result<std::string> emitChain(const Chain& c);
  Result<std::string> emitChainLayer(const Chain& c, int L, const TargetWord& hop,
                                     const std::string& proxyTag);
  std::string chainExitTag(const Chain& c) const;

  // Routing (rules.cc). The user rules to emit (enabled ones) in their
  // order.
  std::vector<const Rule*> userRulesInOrder() const;
  // The routing rules of one user rule: one, or for a rule with device
  // sources one for its addresses and one for its devices' inbound tags
  // (either may be absent).
  std::vector<Json> routingRules(const Rule& r) const;
  // The same with "domain" and "ip" as given (null: left out of the rules),
  // `hasDomains` and `hasIPs` saying whether the rule has any: the document
  // written as it is built gives them as text (RuleListsText).
  std::vector<Json> routingRulesWith(const Rule& r, Json domain, Json ip, bool hasDomains, bool hasIPs) const;
  // A rule's "domain" and "ip" lists as the text jsonDump gives for them
  // (indented from column 0), with the number of entries of each: the
  // ruleset files' lines are written from the file's text, without a
  // string or a tree per entry (a ruleset has 100,000).
  struct RuleListsText {
    std::string domain, ip;
    size_t domains = 0, ips = 0;
  };
  void ruleListsText(const Rule& r, RuleListsText& out) const;
  // Hands `entry` every entry of the ruleset `name` (inline, then its
  // file's lines), and sets `cidrs` when it is an IP ruleset.
  void forEachRulesetEntry(const std::string& name, bool& cidrs,
                           const std::function<void(std::string_view)>& entry) const;
  std::string resolveTarget(const TargetWord& target) const;
  std::pair<std::string, bool> resolveEgressTag(const std::string& name) const;
  std::pair<std::vector<std::string>, std::vector<std::string>> expandRuleset(const std::string& name) const;
  std::string groupFallbackOr(const std::string& name) const;

  // Sets "balancerTag" when `tag` names a balancer, else "outboundTag".
  void setTargetTag(Json& rule, const std::string& tag) const;
};

// Every character that is not an ASCII letter, digit, "-" or "_" becomes "-";
// each byte of an invalid UTF-8 sequence becomes one "-".
std::string sanitize(std::string_view s);

// Gives the outbound the socket mark 255 under streamSettings.sockopt.mark.
void withMark(Json& ob);
// Sets streamSettings.sockopt.dialerProxy (and that of an xhttp download
// connection) to `tag`, or takes it away when `tag` is empty.
void withDialer(Json& ob, std::string_view tag);

std::vector<std::string> dedup(const std::vector<std::string>& in);
// Taken by value: callers that are done with the list move it in.
Json toAny(std::vector<std::string> in);

// Group filters (groups.cc). Patterns that do not compile are dropped.
std::vector<std::unique_ptr<re2::RE2>> compileRegexps(const StringList& patterns);
// True when any expression matches somewhere in `s`.
bool anyMatch(const std::vector<std::unique_ptr<re2::RE2>>& res, std::string_view s);
// The balancer strategy of the group; leastPing for an unknown one.
Json genStrategyObject(const Group& g);
// Strategies that need the observatory's latency data.
bool genUsesObservatory(BalancerStrategy s);
// The first node named exactly `name` that has a share link, or nullptr.
const Node* genFindNodeWithURI(const Model& m, std::string_view name);

}  // namespace tovrask
