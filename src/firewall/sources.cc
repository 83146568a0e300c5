// Source entries of routing rules turned into nftables match fragments.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "firewall/devices.h"
#include "model/values.h"
#include "platform/text.h"

namespace tovrask {

namespace {

// Prefix length: decimal digits without sign or leading zero, at most `width`.
bool parsePrefixLen(std::string_view s, int width, int& bits) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  bits = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  return bits <= width;
}

std::string ipv4Text(const unsigned char* b) {
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, b, buf, sizeof buf);
  return buf;
}

}  // namespace

std::pair<std::string, int> nftNormalizeCIDR(const std::string& s) {
  size_t slash = s.find('/');
  std::string addr = slash == std::string::npos ? s : s.substr(0, slash);
  // inet_pton takes exactly the standard text forms: dotted decimal without
  // leading zeros, IPv6 with an optional embedded IPv4 part, no zone suffix.
  in_addr a4;
  in6_addr a6;
  if (::inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
    if (slash == std::string::npos) return {s + "/32", 4};
    int bits;
    if (!parsePrefixLen(std::string_view(s).substr(slash + 1), 32, bits)) return {"", 0};
    return {s, 4};
  }
  if (::inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return {"", 0};
  int bits = 128;
  if (slash != std::string::npos && !parsePrefixLen(std::string_view(s).substr(slash + 1), 128, bits)) {
    return {"", 0};
  }
  // An IPv4-mapped address (::ffff:a.b.c.d) is an IPv4 source; nft refuses
  // it in an "ip saddr" match, so it is written in plain IPv4 form. A prefix
  // shorter than the mapped range reaches beyond it and stays IPv6.
  if (IN6_IS_ADDR_V4MAPPED(&a6) && bits >= 96) {
    std::string v4 = ipv4Text(a6.s6_addr + 12);
    return {v4 + "/" + std::to_string(bits - 96), 4};
  }
  if (slash == std::string::npos) return {s + "/128", 6};
  return {s, 6};
}

std::vector<nftFrag> nftSrcFrags(const Rule& r, const StringList& inboundDevs, const nftDeviceResolver& dev) {
  std::vector<nftFrag> out;
  for (const auto& raw : r.Src) {
    std::string e(trimSpace(raw));
    if (e.empty()) continue;
    if (startsWith(e, "iface:")) {
      out.push_back({{dev.iface(e.substr(6))}, "", 0});
    } else if (startsWith(e, "zone:")) {
      StringList devs = dev.zone(e.substr(5));
      if (!devs.empty()) out.push_back({devs, "", 0});
    } else if (isMAC(e)) {
      out.push_back({inboundDevs, "ether saddr " + e, 0});
    } else {
      auto [cidr, fam] = nftNormalizeCIDR(e);
      if (cidr.empty()) continue;
      if (fam == 6) {
        out.push_back({inboundDevs, "ip6 saddr " + cidr, 6});
      } else {
        out.push_back({inboundDevs, "ip saddr " + cidr, 4});
      }
    }
  }
  return out;
}

std::vector<nftFrag> nftSrcFrags(System& sys, const Rule& r, const StringList& inboundDevs) {
  return nftSrcFrags(r, inboundDevs, nftSystemDevices(sys));
}

}  // namespace tovrask
