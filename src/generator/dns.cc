// The "dns" section: upstream servers with the domains that DNS rules send
// to them, blocked domains answered locally, and the fake-IP pool.
#include "generator/dns.h"

#include <map>

#include "generator/builder.h"
#include "generator/egress.h"
#include "platform/text.h"

namespace tovrask {

namespace {

// A /15 spans 131072 addresses, more than the 65535 entries of kFakePoolSize, so the two defaults
// fit together. Keep that true when changing either.
constexpr const char* kDefaultFakePool = "198.18.0.0/15";
constexpr int kFakePoolSize = 65535;

// What the DNS rules collected under one resolver name.
struct ResolverUse {
  StringList domains;
  std::string clientIP;
};

}  // namespace

std::string dnsEnsureScheme(std::string_view addr, std::string_view scheme) {
  std::string_view a = trimSpace(addr);
  if (a.empty()) return "";
  if (a.find("://") != std::string_view::npos) return std::string(a);
  return std::string(scheme) + std::string(a);
}

std::string dnsResolverAddress(const Resolver& r) {
  switch (r.Type.value()) {
    case ResolverType::DoH:
      return dnsEnsureScheme(r.Address, "https://");
    case ResolverType::DoT:
      return dnsEnsureScheme(r.Address, "tls://");
    case ResolverType::Local:
      return "localhost";
    case ResolverType::FakeIP:
      return "fakedns";
    default:
      return std::string(trimSpace(r.Address));
  }
}

// A fakeip resolver without a "/" is passed over and the search goes on, so the default is
// returned only when no such resolver names a range.
std::string dnsFakePool(const Model& m) {
  for (const auto& r : m.Resolvers)
    if (r.Type.value() == ResolverType::FakeIP && r.Address.find('/') != std::string::npos)
      return std::string(trimSpace(r.Address));
  return kDefaultFakePool;
}

std::string dnsFirstClientIP(const StringList& src) {
  genSrcClasses c = genClassifySrc(src);
  if (c.CIDRs.empty()) return "";
  std::string& first = c.CIDRs.front();
  return first.substr(0, first.find('/'));
}

StringList dnsCleanEntries(const StringList& list) { return genTrimmedEntries(list); }

// Works in two passes: the DNS rules are first gathered under the resolver name they point to,
// then the resolvers are written in Model order and pick up what was gathered for their name.
// Several rules for one resolver thus end in one server entry.
Json dnsRender(const Model& m) {
  std::map<std::string, ResolverUse> uses;
  StringList blocked;
  for (const auto& r : m.DNSRules) {
    if (r.Resolver.text().empty()) continue;
    if (r.Resolver.value() == DNSRuleAction::Block) {
      blocked.insert(blocked.end(), r.MatchDomain.begin(), r.MatchDomain.end());
      continue;
    }
    ResolverUse& u = uses[r.Resolver.text()];
    u.domains.insert(u.domains.end(), r.MatchDomain.begin(), r.MatchDomain.end());
    // The first rule that yields an address sets the client IP; later rules for the same resolver
    // only add domains.
    if (u.clientIP.empty()) u.clientIP = dnsFirstClientIP(r.MatchSrc);
  }

  Json servers = Json::array();
  if (!blocked.empty())
    servers.push_back({{"address", "localhost"}, {"domains", toAny(dnsCleanEntries(blocked))}});
  for (const auto& r : m.Resolvers) {
    std::string addr = dnsResolverAddress(r);
    // Every resolver type that takes its address from the record gives an empty string for a blank
    // one, and such a resolver is left out.
    if (addr.empty()) continue;
    Json server = {{"address", std::move(addr)}};
    if (auto it = uses.find(r.Name); it != uses.end()) {
      // Two resolvers of one name both get its domains: do not move them.
      if (StringList d = dnsCleanEntries(it->second.domains); !d.empty())
        server["domains"] = toAny(std::move(d));
      if (!it->second.clientIP.empty()) server["clientIP"] = it->second.clientIP;
    }
    servers.push_back(std::move(server));
  }
  // Tested before "fakedns" is appended; afterwards the list could not be empty in fake-IP mode
  // and these fallbacks would be lost.
  if (servers.empty()) servers = {"1.1.1.1", "8.8.8.8", "localhost"};

  bool fake = m.Globals.DNSMode.value() == DNSModeKind::FakeIP;
  if (fake) servers.push_back("fakedns");
  Json dns = {{"servers", std::move(servers)},
              {"queryStrategy", fake || m.Globals.IPv6 ? "UseIP" : "UseIPv4"}};
  // The extra level of braces makes one pool object inside the array.
  if (fake) dns["fakedns"] = Json::array({{{"ipPool", dnsFakePool(m)}, {"poolSize", kFakePoolSize}}});
  return dns;
}

}  // namespace tovrask
