// The interception ruleset as one nftables script.
#include <algorithm>
#include <bit>
#include <charconv>
#include <set>

#include "firewall/counters.h"
#include "firewall/nft.h"
#include "firewall/table.h"
#include "model/device_classes.h"

namespace tovrask {

namespace {

// The socket mark of the proxy's own connections: accepted before anything
// else so that the proxy's traffic is never diverted again.
constexpr uint32_t kProxySocketMark = 255;

// What a diverted line's twin does when its tproxy found no listener.
constexpr const char* kRejectTCP = "reject with tcp reset";
constexpr const char* kRejectOther = "reject with icmpx admin-prohibited";

// 0x and lower-case hexadecimal without leading zeros.
std::string hex(uint32_t v) {
  // A 32-bit value needs at most 8 hexadecimal digits, so the buffer always suffices. to_chars
  // writes no terminator, hence the explicit end; 255 gives "0xff".
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, v, 16).ptr;
  return "0x" + std::string(buf, end);
}

class Renderer {
 public:
  Renderer(const Model& m, const nftDeviceResolver& dev)
      : m_(m),
        dev_(dev),
        ipv6_(ipv6Policy(m.Globals) == IPv6Handling::Proxy),
        closed_(coreDownClosed(m.Globals)),
        mark_(m.Globals.FwmarkBase),
        directMark_(nftDirectCtMark(m.Globals.FwmarkBase)) {}

  std::string render() {
    StringList inboundDevs = nftEnabledInboundDevs(m_, dev_);
    std::optional<Inbound> primary = nftPrimaryInbound(m_);
    if (primary && !inboundDevs.empty()) ruleLines(*primary, inboundDevs);
    inboundLines();
    if (ipv6Policy(m_.Globals) == IPv6Handling::Reject) ipv6RejectChain(inboundDevs);
    return assemble();
  }

 private:
  void ruleLines(const Inbound& primary, const StringList& inboundDevs) {
    std::vector<Rule> rules = m_.Rules;
    std::stable_sort(rules.begin(), rules.end(),
                     [](const Rule& a, const Rule& b) { return a.Order < b.Order; });
    // The generation refuses a configuration whose classes cannot be
    // planned (applyNft too); here it only loses its device lines.
    auto plan = genDevicePlan(m_);
    bool devices = plan && !plan->combos.empty();
    // Counters in rule order, for every rule with a usable source.
    std::vector<std::pair<std::string, std::vector<nftFrag>>> lines;
    for (const auto& r : rules) {
      if (!r.Enabled || r.Src.empty()) continue;
      std::vector<nftFrag> frags = nftSrcFrags(r, inboundDevs, dev_);
      bool hasClass = devices && plan->classOf(r) >= 0;
      // A device source's traffic goes to its combination's listener
      // (deviceLines); the rule keeps the lines of its addresses.
      if (devices)
        std::erase_if(frags,
                      [](const nftFrag& f) { return f.match.empty() || f.match.starts_with("ether "); });
      if (frags.empty() && !hasClass) continue;
      std::string cnt = nftRuleCounter(r);
      addCounter(cnt);
      lines.push_back({cnt, std::move(frags)});
    }
    if (devices) deviceLines(*plan, rules, primary, inboundDevs);
    for (const auto& [cnt, frags] : lines) {
      for (const auto& f : frags) {
        if (primary.TCP) emitFrag(f, "tcp", primary.TproxyPort, cnt);
        if (primary.UDP) emitFrag(f, "udp", primary.TproxyPort, cnt);
      }
    }
  }

  // Every packet of a device in some class goes to the listener of its
  // combination of classes, before any other line can take it: the core
  // tells the classes apart by the inbound a connection arrives on. A
  // packet's classes are those of its MAC address and those of the
  // interfaces and zones its device lies in: first one line per MAC address
  // and combination (on the devices that give it), then one per set of
  // devices that lie in the same interfaces and zones, for every other MAC
  // address. A line counts under the first rule, in order, of the classes
  // it diverts to.
  void deviceLines(const DevicePlan& plan, const std::vector<Rule>& rules, const Inbound& primary,
                   const StringList& inboundDevs) {
    std::vector<std::string> classCounter(plan.classes.size());
    for (const auto& r : rules) {
      int c = r.Enabled ? plan.classOf(r) : -1;
      if (c >= 0 && classCounter[c].empty()) classCounter[c] = nftRuleCounter(r);
    }
    std::vector<StringList> atomDevs;
    StringList all = inboundDevs;
    for (const auto& a : plan.atoms) {
      StringList devs =
          a.starts_with("iface:") ? StringList{dev_.iface(a.substr(6))} : dev_.zone(a.substr(5));
      atomDevs.push_back(nftDedupStr(devs));
      all.insert(all.end(), atomDevs.back().begin(), atomDevs.back().end());
    }
    // Devices grouped by the classes of the interfaces and zones they lie in.
    std::vector<std::pair<ClassSet, StringList>> groups;
    for (const auto& d : nftDedupStr(all)) {
      ClassSet in = 0;
      for (size_t i = 0; i < plan.atoms.size(); ++i) {
        if (std::find(atomDevs[i].begin(), atomDevs[i].end(), d) != atomDevs[i].end()) {
          in |= plan.atomClasses(plan.atoms[i]);
        }
      }
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == in; });
      if (g == groups.end()) {
        groups.push_back({in, {d}});
      } else {
        g->second.push_back(d);
      }
    }
    auto divert = [&](const nftFrag& f, ClassSet classes) {
      const DeviceCombo* c = plan.combo(classes);
      if (c == nullptr) return;  // every combination that can occur has one
      const std::string& cnt = classCounter[std::countr_zero(classes)];
      if (primary.TCP) emitFrag(f, "tcp", c->port, cnt);
      if (primary.UDP) emitFrag(f, "udp", c->port, cnt);
    };
    for (const auto& mac : plan.macs) {
      // One line per combination; none where the device's own line (below)
      // diverts to the same one.
      std::vector<std::pair<ClassSet, StringList>> to;
      for (const auto& [in, devs] : groups) {
        ClassSet classes = plan.macClasses(mac) | in;
        if (in != 0 && classes == in) continue;
        auto t = std::find_if(to.begin(), to.end(), [&](const auto& e) { return e.first == classes; });
        if (t == to.end()) {
          to.push_back({classes, devs});
        } else {
          t->second.insert(t->second.end(), devs.begin(), devs.end());
        }
      }
      for (const auto& [classes, devs] : to) divert({devs, "ether saddr " + mac, 0}, classes);
    }
    for (const auto& [in, devs] : groups) {
      if (in != 0) divert({devs, "", 0}, in);
    }
  }

  void inboundLines() {
    for (const auto& in : m_.Inbounds) {
      if (!in.Enabled) continue;
      std::string iif = nftIifExpr({dev_.iface(in.Network)});
      std::string c = nftInCounter(in);
      addCounter(c);
      for (const char* l4 : {"tcp", "udp"}) {
        if (!(std::string_view(l4) == "tcp" ? in.TCP : in.UDP)) continue;
        emitGroup(iif, l4, "", true, ipv6_, in.TproxyPort, c);
      }
    }
  }

  void emitFrag(const nftFrag& f, const std::string& l4, int64_t port, const std::string& counter) {
    emitGroup(nftIifExpr(f.iif), l4, f.match, f.fam != 6, f.fam != 4 && ipv6_, port, counter);
  }

  // The diversion lines of one match for the families asked, then the line
  // that decides what the same packets do when no listener took them.
  void emitGroup(const std::string& iif, const std::string& l4, const std::string& match, bool v4, bool v6,
                 int64_t port, const std::string& counter) {
    if (v4) emitLine(iif, l4, match, 4, port, counter);
    if (v6) emitLine(iif, l4, match, 6, port, counter);
    if (v4 || v6) emitCoreDown(iif, l4, match, v4, v6);
  }

  // The counter and the client set come after the tproxy statement: when it
  // finds no listener the line ends there, so they count only what was
  // really diverted.
  void emitLine(const std::string& iif, const std::string& l4, const std::string& match, int fam,
                int64_t port, const std::string& counter) {
    std::string& b = body_;
    b += "\t\t";
    if (!iif.empty()) b += iif + " ";
    b += "meta l4proto " + l4 + " ";
    if (!match.empty()) b += match + " ";
    b += (fam == 6 ? "tproxy ip6 to :" : "tproxy ip to :") + std::to_string(port) + " ";
    b += "meta mark set " + hex(mark_) + " ";
    b += fam == 6 ? std::string("update @") + kNftClientSet6 + " { ip6 saddr } "
                  : std::string("update @") + kNftClientSet + " { ip saddr } ";
    if (!counter.empty()) b += "counter name \"" + counter + "\" ";
    b += "accept\n";
  }

  // Reached only by a packet whose tproxy found no listener: the core is
  // down (crashed, restarting, given up by procd). Closed: refused at once,
  // TCP with a reset and the rest with "administratively prohibited", so
  // that clients fail instead of waiting for their time-outs (a drop) or
  // leaking (going direct). Open: a new connection goes direct and its
  // conntrack entry is marked, so that it stays direct when the core is back
  // (the first line of the chain accepts it) instead of being reset by a
  // listener that never saw it. When the core listens again, nothing reaches
  // these lines: interception resumes with no program to run.
  void emitCoreDown(const std::string& iif, const std::string& l4, const std::string& match, bool v4,
                    bool v6) {
    std::string& b = body_;
    b += "\t\t";
    if (!iif.empty()) b += iif + " ";
    // The same families as the diversion: traffic of a family that is not
    // intercepted passes as before.
    bool implied = match.starts_with("ip ") || match.starts_with("ip6 ");
    if (!(v4 && v6) && !implied) b += v4 ? "meta nfproto ipv4 " : "meta nfproto ipv6 ";
    b += "meta l4proto " + l4 + " ";
    if (!match.empty()) b += match + " ";
    if (closed_) {
      b += std::string(l4 == "tcp" ? kRejectTCP : kRejectOther) + "\n";
    } else {
      b += "ct state new ct mark set " + hex(directMark_) + " accept\n";
    }
  }

  // IPv6 from the LAN to the outside refused at once, so that clients fall
  // back to IPv4 without waiting. The forward hook sees only what is
  // routed through the router: neighbour discovery, router advertisements,
  // DHCPv6 and traffic to the router itself never get here; link-local,
  // unique-local and multicast destinations pass, and so do the replies
  // and related packets of connections opened from outside.
  void ipv6RejectChain(const StringList& inboundDevs) {
    std::string iif = nftIifExpr(inboundDevs);
    if (iif.empty()) return;  // no LAN device named: nothing to tell the LAN by
    forward_ =
        "\tchain forward {\n"
        "\t\ttype filter hook forward priority filter; policy accept;\n"
        "\t\tct state established,related accept\n";
    forward_ += "\t\t" + iif + " ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept\n";
    forward_ += "\t\t" + iif + " meta nfproto ipv6 meta l4proto tcp " + kRejectTCP + "\n";
    forward_ += "\t\t" + iif + " meta nfproto ipv6 " + kRejectOther + "\n";
    forward_ += "\t}\n";
  }

  // Names that reduce to the same identifier share one declaration and one count. The set detects
  // repeats, while the vector keeps first-use order for the output.
  void addCounter(const std::string& name) {
    if (name.empty() || !listed_.insert(name).second) return;
    order_.push_back(name);
  }

  std::string assemble() const {
    std::string s = nftReplaceHeader() + "table " + nftTableRef() + " {\n" + "\tset " + kNftClientSet +
                    " { type ipv4_addr; flags dynamic; counter; }\n";
    if (ipv6_) s += std::string("\tset ") + kNftClientSet6 + " { type ipv6_addr; flags dynamic; counter; }\n";
    for (const auto& c : order_) s += "\tcounter " + c + " { }\n";
    s += "\tchain prerouting {\n"
         "\t\ttype filter hook prerouting priority mangle; policy accept;\n";
    // Connections that went direct while the core was down stay direct.
    if (!closed_) s += "\t\tct mark " + hex(directMark_) + " accept\n";
    s += "\t\tmeta mark " + hex(kProxySocketMark) + " accept\n";
    // Only connections opened from the LAN side are diverted. Replies (a
    // LAN server answering through a port forward, its packets addressed
    // to a public host) and connections the router translated to a LAN
    // host pass untouched, or forwards break once the ruleset is loaded.
    s += "\t\tct direction reply accept\n"
         "\t\tct status dnat accept\n";
    s += "\t\tfib daddr type local accept\n"
         "\t\tip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 127.0.0.0/8, "
         "169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } accept\n"
         "\t\tip6 daddr { ::1, fc00::/7, fe80::/10, ff00::/8 } accept\n";
    s += body_;
    s += "\t}\n";
    s += forward_;
    s += "}\n";
    return s;
  }

  const Model& m_;
  const nftDeviceResolver& dev_;
  bool ipv6_;    // IPv6 is diverted too
  bool closed_;  // core_down: refused, not direct
  uint32_t mark_;
  uint32_t directMark_;
  std::vector<std::string> order_;
  std::set<std::string> listed_;
  std::string body_;
  std::string forward_;
};

}  // namespace

uint32_t nftDirectCtMark(uint32_t fwmarkBase) {
  uint32_t m = fwmarkBase + 255;
  return m < fwmarkBase ? fwmarkBase - 255 : m;  // never 0, never the base itself
}

std::string nftRender(const Model& m, const nftDeviceResolver& dev) { return Renderer(m, dev).render(); }

// The temporary resolver lives until the full expression ends, which covers the whole rendering;
// the result is an independent string.
std::string RenderNft(System& sys, const Model& m) { return nftRender(m, nftSystemDevices(sys)); }

}  // namespace tovrask
