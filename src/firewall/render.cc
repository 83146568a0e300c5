// The interception ruleset as one nftables script.
#include <algorithm>
#include <charconv>
#include <set>

#include "firewall/counters.h"
#include "firewall/nft.h"
#include "firewall/table.h"

namespace tovrask {

namespace {

// The socket mark of the proxy's own connections: accepted before anything
// else so that the proxy's traffic is never diverted again.
constexpr uint32_t kProxySocketMark = 255;

// 0x and lower-case hexadecimal without leading zeros.
std::string hex(uint32_t v) {
  // A 32-bit value needs at most 8 hexadecimal digits, so the buffer always suffices. to_chars
  // writes no terminator, hence the explicit end; 255 gives "0xff".
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, v, 16).ptr;
  return "0x" + std::string(buf, end);
}

// Gathers chain lines in body_ and counter names in order_, then prints the declarations ahead of
// the chain that refers to them. The buffers are not cleared, so one object serves one render()
// call. The model and resolver are held by reference and must outlive it.
class Renderer {
 public:
  Renderer(const Model& m, const nftDeviceResolver& dev)
      : m_(m), dev_(dev), ipv6_(m.Globals.IPv6), mark_(m.Globals.FwmarkBase) {}

  std::string render() {
    StringList inboundDevs = nftEnabledInboundDevs(m_, dev_);
    std::optional<Inbound> primary = nftPrimaryInbound(m_);
    // Rule lines must precede the inbound lines: each line ends in accept, so the first match
    // wins, and an inbound's line without a source match would take the packets first. Without a
    // device, address and MAC matches would lose their iifname limit and apply on every interface,
    // so rules are then left out.
    if (primary && !inboundDevs.empty()) ruleLines(*primary, inboundDevs);
    inboundLines();
    return assemble();
  }

 private:
  void ruleLines(const Inbound& primary, const StringList& inboundDevs) {
    // The model is const, so a copy is sorted; the stable sort keeps configuration order among
    // rules of equal Order.
    std::vector<Rule> rules = m_.Rules;
    std::stable_sort(rules.begin(), rules.end(),
                     [](const Rule& a, const Rule& b) { return a.Order < b.Order; });
    for (const auto& r : rules) {
      if (!r.Enabled || r.Src.empty()) continue;
      std::vector<nftFrag> frags = nftSrcFrags(r, inboundDevs, dev_);
      if (frags.empty()) continue;
      std::string cnt = nftRuleCounter(r);
      addCounter(cnt);
      for (const auto& f : frags) {
        // Rule lines use the port and protocols of the first enabled inbound, whichever device the
        // fragment names.
        if (primary.TCP) emitFrag(f, "tcp", primary.TproxyPort, cnt);
        if (primary.UDP) emitFrag(f, "udp", primary.TproxyPort, cnt);
      }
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
        emitLine(iif, l4, "", 4, in.TproxyPort, c);
        if (ipv6_) emitLine(iif, l4, "", 6, in.TproxyPort, c);
      }
    }
  }

  // Family 0 (interface, zone or MAC sources) is written once per address family. With TCP, UDP
  // and IPv6 all on, one MAC source therefore yields four lines.
  void emitFrag(const nftFrag& f, const std::string& l4, int64_t port, const std::string& counter) {
    std::string iif = nftIifExpr(f.iif);
    if (f.fam == 4) {
      emitLine(iif, l4, f.match, 4, port, counter);
    } else if (f.fam == 6) {
      if (ipv6_) emitLine(iif, l4, f.match, 6, port, counter);
    } else {
      emitLine(iif, l4, f.match, 4, port, counter);
      if (ipv6_) emitLine(iif, l4, f.match, 6, port, counter);
    }
  }

  // nft evaluates a line from left to right, so the matches stand first: only packets that pass
  // them update the client set and the counter. Family 6 may be passed only when ipv6_ is set,
  // because assemble() declares the clients6 set only then.
  void emitLine(const std::string& iif, const std::string& l4, const std::string& match, int fam,
                int64_t port, const std::string& counter) {
    std::string& b = body_;
    b += "\t\t";
    if (!iif.empty()) b += iif + " ";
    b += "meta l4proto " + l4 + " ";
    if (!match.empty()) b += match + " ";
    b += fam == 6 ? std::string("update @") + kNftClientSet6 + " { ip6 saddr } "
                  : std::string("update @") + kNftClientSet + " { ip saddr } ";
    if (!counter.empty()) b += "counter name \"" + counter + "\" ";
    b += (fam == 6 ? "tproxy ip6 to :" : "tproxy ip to :") + std::to_string(port) + " ";
    b += "meta mark set " + hex(mark_) + " accept\n";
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
    s += "\t}\n}\n";
    return s;
  }

  const Model& m_;
  const nftDeviceResolver& dev_;
  bool ipv6_;
  uint32_t mark_;
  std::vector<std::string> order_;
  std::set<std::string> listed_;
  std::string body_;
};

}  // namespace

std::string nftRender(const Model& m, const nftDeviceResolver& dev) { return Renderer(m, dev).render(); }

// The temporary resolver lives until the full expression ends, which covers the whole rendering;
// the result is an independent string.
std::string RenderNft(System& sys, const Model& m) { return nftRender(m, nftSystemDevices(sys)); }

}  // namespace tovrask
