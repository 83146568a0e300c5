// The mapping of UCI sections onto the Model: one table of (option, how it is
// read, field) per section type. The mapping is flat: no validation, no
// reference resolution, no sorting.
#include <algorithm>
#include <span>
#include <string_view>
#include <variant>

#include "model/uci.h"
#include "model/values.h"
#include "platform/process.h"
#include "platform/text.h"

namespace tovrask {

namespace {

enum class Read {
  Opt,           // the value; absent means empty
  OptOr,         // the value when present and not empty, else the field's default
  OptBool,       // parseBool of the value when present and not empty, else the default
  Int,           // parseInt with the field's default
  Uint32,        // parseUint32 with the field's default
  List,          // the list's values in order
  NonEmptyList,  // the list without values that are blank after trimming
};

// A mode word is set through its text, which decodes it (words.h).
template <class R>
struct WordField {
  const std::string& (*get)(const R&);
  void (*set)(R&, std::string);
};

template <class R, class W>
R recordOf(W R::*);

// The WordField of the word member M.
template <auto M>
WordField<decltype(recordOf(M))> wordField() {
  using R = decltype(recordOf(M));
  return {[](const R& r) -> const std::string& { return (r.*M).text(); },
          [](R& r, std::string v) { r.*M = std::move(v); }};
}

// A field's default is the value it holds before the section is read: the
// record's default from model.h for a new record, the current value for the
// globals.
template <class R>
struct Field {
  const char* option;
  Read read;
  std::variant<std::string R::*, bool R::*, int64_t R::*, uint32_t R::*, StringList R::*, WordField<R>,
               TargetList R::*>
      field;
};

template <class R>
void readFields(std::span<const Field<R>> fields, const uciSection& s, R& r) {
  for (const Field<R>& f : fields) {
    switch (f.read) {
      case Read::Opt: {
        if (auto* w = std::get_if<WordField<R>>(&f.field)) {
          w->set(r, s.opt(f.option));
        } else {
          r.*std::get<std::string R::*>(f.field) = s.opt(f.option);
        }
        break;
      }
      case Read::OptOr: {
        if (auto* w = std::get_if<WordField<R>>(&f.field)) {
          w->set(r, s.optOr(f.option, w->get(r)));
        } else {
          std::string& v = r.*std::get<std::string R::*>(f.field);
          v = s.optOr(f.option, v);
        }
        break;
      }
      case Read::OptBool: {
        bool& v = r.*std::get<bool R::*>(f.field);
        v = s.optBool(f.option, v);
        break;
      }
      case Read::Int: {
        int64_t& v = r.*std::get<int64_t R::*>(f.field);
        v = parseInt(s.opt(f.option), v);
        break;
      }
      case Read::Uint32: {
        uint32_t& v = r.*std::get<uint32_t R::*>(f.field);
        v = parseUint32(s.opt(f.option), v);
        break;
      }
      case Read::List: {
        if (auto* hops = std::get_if<TargetList R::*>(&f.field)) {
          StringList values = s.list(f.option);
          (r.**hops).assign(values.begin(), values.end());
        } else {
          r.*std::get<StringList R::*>(f.field) = s.list(f.option);
        }
        break;
      }
      case Read::NonEmptyList: {
        StringList& v = r.*std::get<StringList R::*>(f.field);
        v.clear();
        auto it = s.Lists.find(f.option);
        if (it == s.Lists.end()) break;
        for (const std::string& e : it->second) {
          if (!trimSpace(e).empty()) v.push_back(e);
        }
        break;
      }
    }
  }
}

const Field<Globals> kGlobals[] = {
    {"enabled", Read::OptBool, &Globals::Enabled},
    {"loglevel", Read::OptOr, &Globals::LogLevel},
    {"kill_switch", Read::OptOr, wordField<&Globals::KillSwitch>()},
    {"dns_mode", Read::OptOr, wordField<&Globals::DNSMode>()},
    {"ipv6", Read::OptBool, &Globals::IPv6},
    {"fwmark_base", Read::Uint32, &Globals::FwmarkBase},
    {"table_base", Read::Uint32, &Globals::TableBase},
    {"confirm_timeout", Read::Int, &Globals::ConfirmTimeout},  // reset to 0 first
    {"resolver_fallback", Read::Opt, &Globals::ResolverFallback},
    {"core_down", Read::OptOr, wordField<&Globals::CoreDown>()},
    {"ipv6_policy", Read::OptOr, wordField<&Globals::IPv6Policy>()},
    {"device_ports", Read::OptOr, &Globals::DevicePorts},
};

const Field<Inbound> kInbound[] = {
    {"name", Read::Opt, &Inbound::Name},       {"enabled", Read::OptBool, &Inbound::Enabled},
    {"network", Read::Opt, &Inbound::Network}, {"tproxy_port", Read::Int, &Inbound::TproxyPort},
    {"tcp", Read::OptBool, &Inbound::TCP},     {"udp", Read::OptBool, &Inbound::UDP},
    {"sniff", Read::OptBool, &Inbound::Sniff},
};

const Field<Subscription> kSubscription[] = {
    {"name", Read::Opt, &Subscription::Name},
    {"enabled", Read::OptBool, &Subscription::Enabled},
    {"url", Read::Opt, &Subscription::URL},
    {"update_interval", Read::Opt, &Subscription::UpdateInterval},
    {"fetch_via", Read::OptOr, wordField<&Subscription::FetchVia>()},
    {"ua", Read::Opt, &Subscription::UA},
    {"hwid", Read::Opt, &Subscription::HWID},
    {"device_os", Read::Opt, &Subscription::DeviceOS},
    {"ver_os", Read::Opt, &Subscription::VerOS},
    {"device_model", Read::Opt, &Subscription::DeviceModel},
    {"header", Read::List, &Subscription::Headers},
};

// FromSub, Fingerprint and Stale belong to cached nodes only.
const Field<Node> kNode[] = {
    {"name", Read::Opt, &Node::Name},
    {"enabled", Read::OptBool, &Node::Enabled},
    {"uri", Read::Opt, &Node::URI},
};

const Field<Group> kGroup[] = {
    {"name", Read::Opt, &Group::Name},
    {"source", Read::OptOr, wordField<&Group::Source>()},
    {"subscription", Read::Opt, &Group::Subscription},
    {"node", Read::List, &Group::Nodes},
    {"strategy", Read::OptOr, wordField<&Group::Strategy>()},
    {"include", Read::NonEmptyList, &Group::Include},
    {"exclude", Read::NonEmptyList, &Group::Exclude},
    {"probe_url", Read::OptOr, &Group::ProbeURL},
    {"probe_interval", Read::OptOr, &Group::ProbeInterval},
};

const Field<Chain> kChain[] = {
    {"name", Read::Opt, &Chain::Name},
    {"hop", Read::List, &Chain::Hops},
};

const Field<Egress> kEgress[] = {
    {"name", Read::Opt, &Egress::Name},
    {"type", Read::OptOr, wordField<&Egress::Type>()},
    {"interface", Read::Opt, &Egress::Interface},
    {"target", Read::Opt, wordField<&Egress::Target>()},
};

const Field<Ruleset> kRuleset[] = {
    {"name", Read::Opt, &Ruleset::Name},
    {"type", Read::OptOr, wordField<&Ruleset::Type>()},
    {"source", Read::OptOr, wordField<&Ruleset::Source>()},
    {"url", Read::Opt, &Ruleset::URL},
    {"path", Read::Opt, &Ruleset::Path},
    {"format", Read::OptOr, &Ruleset::Format},
    {"update_interval", Read::Opt, &Ruleset::UpdateInterval},
    {"entry", Read::List, &Ruleset::Entries},
};

const Field<Rule> kRule[] = {
    {"name", Read::Opt, &Rule::Name},
    {"enabled", Read::OptBool, &Rule::Enabled},
    {"order", Read::Int, &Rule::Order},
    {"src", Read::List, &Rule::Src},
    {"dst_domain", Read::List, &Rule::DstDomain},
    {"dst_ruleset", Read::List, &Rule::DstRuleset},
    {"dst_ip", Read::List, &Rule::DstIP},
    {"dst_port", Read::Opt, &Rule::DstPort},
    {"proto", Read::Opt, &Rule::Proto},
    {"target", Read::Opt, wordField<&Rule::Target>()},
    {"egress", Read::Opt, &Rule::Egress},
    {"kill", Read::OptOr, wordField<&Rule::Kill>()},
};

// The name falls back to the section name (see readResolver).
const Field<Resolver> kResolver[] = {
    {"name", Read::Opt, &Resolver::Name},
    {"type", Read::OptOr, wordField<&Resolver::Type>()},
    {"address", Read::Opt, &Resolver::Address},
    {"detour", Read::Opt, &Resolver::Detour},
};

const Field<DNSRule> kDNSRule[] = {
    {"order", Read::Int, &DNSRule::Order},
    {"match_domain", Read::List, &DNSRule::MatchDomain},
    {"match_src", Read::List, &DNSRule::MatchSrc},
    {"resolver", Read::Opt, wordField<&DNSRule::Resolver>()},
};

template <class R, size_t N>
R readRecord(const Field<R> (&fields)[N], const uciSection& s) {
  R r{};
  readFields(std::span<const Field<R>>(fields), s, r);
  return r;
}

// How a rule option given in the other form than kRule's is read. `uci get`
// reads a single option where a list is expected without complaint, and
// `uci` itself turns an option followed by list lines of the same name into
// a list. Skipping such a value would drop its condition and widen the rule
// (a block rule would block everything of its source), so:
enum class OtherForm {
  AsList,  // a list given as an option: a list of that one value
  Joined,  // a port or protocol given as a list: all values, comma-separated
  One,     // anything else given as a list: its one value; several refuse the rule
};

const std::pair<const char*, OtherForm> kRuleForms[] = {
    {"name", OtherForm::One},      {"enabled", OtherForm::One},       {"order", OtherForm::One},
    {"src", OtherForm::AsList},    {"dst_domain", OtherForm::AsList}, {"dst_ruleset", OtherForm::AsList},
    {"dst_ip", OtherForm::AsList}, {"dst_port", OtherForm::Joined},   {"proto", OtherForm::Joined},
    {"target", OtherForm::One},    {"egress", OtherForm::One},        {"kill", OtherForm::One},
};

Rule readRule(const uciSection& s) {
  uciSection t = s;
  std::string problem;
  for (const auto& [option, form] : kRuleForms) {
    auto opt = t.Options.find(option);
    auto list = t.Lists.find(option);
    // An option and list lines of one name read as uci reads them: a list
    // that starts with the option's value.
    std::vector<std::string> values;
    if (opt != t.Options.end() && !opt->second.empty()) values.push_back(opt->second);
    if (list != t.Lists.end()) values.insert(values.end(), list->second.begin(), list->second.end());
    if (form == OtherForm::AsList) {
      if (opt == t.Options.end()) continue;
      t.Options.erase(opt);
      t.Lists[option] = std::move(values);
      continue;
    }
    if (list == t.Lists.end()) continue;
    t.Lists.erase(list);
    if (form == OtherForm::Joined) {
      std::string joined;
      for (const auto& v : values) joined += (joined.empty() ? "" : ",") + std::string(trimSpace(v));
      t.Options[option] = std::move(joined);
    } else if (std::all_of(values.begin(), values.end(), [&](const auto& v) { return v == values[0]; })) {
      t.Options[option] = values[0];
    } else if (problem.empty()) {
      problem = "option " + quote(option) + " holds " + std::to_string(values.size()) +
                " values where one is expected";
    }
  }
  Rule r = readRecord(kRule, t);
  if (!problem.empty()) {
    std::string label = trimSpace(r.Name).empty() ? s.Name : r.Name;
    r.Invalid = "rule " + quote(label) + ": " + problem;
  }
  return r;
}

Resolver readResolver(const uciSection& s) {
  Resolver r = readRecord(kResolver, s);
  if (r.Name.empty()) r.Name = s.Name;
  return r;
}

// Section types, compared exactly; any other type is ignored.
struct SectionType {
  std::string_view type;
  void (*add)(Model&, const uciSection&);
};

const SectionType kSectionTypes[] = {
    {"globals", [](Model& m, const uciSection& s) { applyGlobals(m.Globals, s); }},
    {"inbound", [](Model& m, const uciSection& s) { m.Inbounds.push_back(readRecord(kInbound, s)); }},
    {"subscription",
     [](Model& m, const uciSection& s) { m.Subscriptions.push_back(readRecord(kSubscription, s)); }},
    {"node", [](Model& m, const uciSection& s) { m.Nodes.push_back(readRecord(kNode, s)); }},
    {"group", [](Model& m, const uciSection& s) { m.Groups.push_back(readRecord(kGroup, s)); }},
    {"chain", [](Model& m, const uciSection& s) { m.Chains.push_back(readRecord(kChain, s)); }},
    {"egress", [](Model& m, const uciSection& s) { m.Egresses.push_back(readRecord(kEgress, s)); }},
    {"ruleset", [](Model& m, const uciSection& s) { m.Rulesets.push_back(readRecord(kRuleset, s)); }},
    {"rule", [](Model& m, const uciSection& s) { m.Rules.push_back(readRule(s)); }},
    {"resolver", [](Model& m, const uciSection& s) { m.Resolvers.push_back(readResolver(s)); }},
    {"dns_rule", [](Model& m, const uciSection& s) { m.DNSRules.push_back(readRecord(kDNSRule, s)); }},
};

template <class R, size_t N>
bool hasOption(const Field<R> (&fields)[N], std::string_view option) {
  for (const Field<R>& f : fields)
    if (option == f.option) return true;
  return false;
}

// The options of each section type, for uciOptionMapped.
const std::pair<std::string_view, bool (*)(std::string_view)> kTypeOptions[] = {
    {"globals", [](std::string_view o) { return hasOption(kGlobals, o); }},
    {"inbound", [](std::string_view o) { return hasOption(kInbound, o); }},
    {"subscription", [](std::string_view o) { return hasOption(kSubscription, o); }},
    {"node", [](std::string_view o) { return hasOption(kNode, o); }},
    {"group", [](std::string_view o) { return hasOption(kGroup, o); }},
    {"chain", [](std::string_view o) { return hasOption(kChain, o); }},
    {"egress", [](std::string_view o) { return hasOption(kEgress, o); }},
    {"ruleset", [](std::string_view o) { return hasOption(kRuleset, o); }},
    {"rule", [](std::string_view o) { return hasOption(kRule, o); }},
    {"resolver", [](std::string_view o) { return hasOption(kResolver, o); }},
    {"dns_rule", [](std::string_view o) { return hasOption(kDNSRule, o); }},
};

}  // namespace

bool uciSectionTypeMapped(std::string_view type) {
  for (const auto& [t, has] : kTypeOptions)
    if (t == type) return true;
  return false;
}

bool uciOptionMapped(std::string_view type, std::string_view option) {
  for (const auto& [t, has] : kTypeOptions)
    if (t == type) return has(option);
  return false;
}

void applyGlobals(Globals& g, const uciSection& s) {
  // Unlike the other globals, confirm_timeout does not carry over from an
  // earlier globals section: a section without it means 0.
  g.ConfirmTimeout = 0;
  readFields(std::span<const Field<Globals>>(kGlobals), s, g);
}

Result<Model> ParseUCIExport(std::string_view text) {
  ParsedSections parsed = parseSections(text);
  if (!parsed.error.empty()) return err(std::move(parsed.error));
  Model m;
  m.Globals = defaultGlobals();
  for (const uciSection& s : parsed.sections) {
    for (const SectionType& t : kSectionTypes) {
      if (s.Type == t.type) {
        t.add(m, s);
        break;
      }
    }
  }
  return m;
}

Result<Model> ReadUCI(System& sys) {
  // stdout only: uci's complaints on stderr are not part of the export.
  RunResult r = sys.runOutput({"uci", "-q", "export", "xray"});
  if (!r.ok()) return err("uci export xray: " + r.failure);
  return ParseUCIExport(r.output);
}

}  // namespace tovrask
