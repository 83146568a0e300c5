/*
 * Turns the text of the kernel's socket tables into records and finds the processes behind chosen
 * sockets. readSockets() hands each table to parseProcNet(), which drops a line it cannot parse
 * and keeps the rest. A caller picks inodes from those records and gives them to socketOwners(),
 * which looks for them among the open files of each process. The inode is the only tie between the
 * two steps, so a socket closed in between has no owner.
 */
#include "check/sockets.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "platform/text.h"

namespace tovrask {

namespace {

// The whole text must be hex digits, without "0x". `v` may be changed or left unset on failure, so
// it counts only when true is returned.
bool parseHex(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// The kernel prints an address as %08X of each 32-bit word as it lies in
// memory: the word's bytes in memory are the address's bytes in order.
bool addressText(std::string_view hex, std::string& out) {
  // 8 digits are one word, an IPv4 address; 32 are four words, an IPv6 one.
  if (hex.size() != 8 && hex.size() != 32) return false;
  unsigned char bytes[16];
  for (size_t w = 0; w * 8 < hex.size(); ++w) {
    uint64_t v;
    if (!parseHex(hex.substr(w * 8, 8), v)) return false;
    uint32_t word = static_cast<uint32_t>(v);
    std::memcpy(bytes + w * 4, &word, 4);
  }
  char buf[INET6_ADDRSTRLEN];
  int family = hex.size() == 8 ? AF_INET : AF_INET6;
  if (::inet_ntop(family, bytes, buf, sizeof buf) == nullptr) return false;
  out = buf;
  return true;
}

// Runs of blanks give no empty fields, so a column keeps its index however the kernel pads the
// line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::vector<Socket> parseProcNet(std::string_view text, const std::string& proto) {
  std::vector<Socket> out;
  for (std::string_view line : split(text, "\n")) {
    auto f = fields(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[0] == "sl") continue;
    // "0100007F:0035" splits into the address and port 0x35, which is 53.
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    Socket s;
    s.proto = proto;
    uint64_t port, state, inode;
    if (!addressText(f[1].substr(0, colon), s.address) || !parseHex(f[1].substr(colon + 1), port) ||
        !parseHex(f[3], state)) {
      continue;
    }
    // The inode is printed in decimal, unlike the address, port and state.
    auto [end, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (ec != std::errc() || end != f[9].data() + f[9].size()) continue;
    s.port = static_cast<int>(port);
    s.state = static_cast<int>(state);
    s.inode = inode;
    out.push_back(std::move(s));
  }
  return out;
}

bool SocketTable::tcpListensForLoopback(int port) const {
  for (const auto& s : sockets) {
    if (s.proto.starts_with("tcp") && s.port == port && s.state == kTcpListen &&
        (s.address == "127.0.0.1" || s.address == "0.0.0.0" || s.address == "::" ||
         s.address == "::ffff:127.0.0.1")) {
      return true;
    }
  }
  return false;
}

SocketTable readSockets(System& sys) {
  SocketTable t;
  for (const char* proto : {"tcp", "tcp6", "udp", "udp6"}) {
    auto text = sys.readFile(std::string("/proc/net/") + proto);
    if (!text) {
      t.unreadable.push_back(text.error().message);
      continue;
    }
    auto got = parseProcNet(*text, proto);
    t.sockets.insert(t.sockets.end(), got.begin(), got.end());
  }
  return t;
}

std::map<uint64_t, SocketOwner> socketOwners(System& sys, const std::set<uint64_t>& inodes, size_t maxLinks) {
  std::map<uint64_t, SocketOwner> out;
  if (inodes.empty()) return out;
  auto pids = sys.listDir("/proc");
  if (!pids) return out;
  size_t links = 0;
  for (const auto& p : *pids) {
    int64_t pid = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), pid);
    // Entries of /proc that are not plain numbers are not processes.
    if (ec != std::errc() || end != p.data() + p.size()) continue;
    const std::string dir = "/proc/" + p;
    auto fds = sys.listDir(dir + "/fd");
    if (!fds) continue;  // gone, or not ours to look at
    for (const auto& fd : *fds) {
      // Counts links over all processes together; at the limit the owners found so far are
      // returned.
      if (links++ >= maxLinks) return out;
      auto target = sys.readLink(dir + "/fd/" + fd);
      if (!target || !target->starts_with("socket:[") || !target->ends_with("]")) continue;
      uint64_t inode = 0;
      // "socket:[12345]" has 14 characters: 8 go before the digits and 1 after, so 14 - 9 = 5 are
      // taken.
      std::string_view digits = std::string_view(*target).substr(8, target->size() - 9);
      auto [e2, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
      if (ec2 != std::errc() || e2 != digits.data() + digits.size() || !inodes.contains(inode)) continue;
      // Several processes can hold one socket, as after a fork; the first one met is kept.
      if (out.contains(inode)) continue;
      auto comm = sys.readFile(dir + "/comm");
      out[inode] = SocketOwner{pid, comm ? std::string(trimSpace(*comm)) : std::string("?")};
      if (out.size() == inodes.size()) return out;
    }
  }
  return out;
}

}  // namespace tovrask
