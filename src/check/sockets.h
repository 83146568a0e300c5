// The router's sockets as the kernel lists them in /proc/net/{tcp,udp}{,6},
// and the processes that hold them (a socket's inode among the links of
// /proc/PID/fd). No program lists them on a stock router: busybox's netstat
// may be built without -p.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"

namespace tovrask {

struct Socket {
  std::string proto;    // "tcp", "tcp6", "udp", "udp6"
  std::string address;  // the local address as text: "127.0.0.1", "::"
  int port = 0;
  int state = 0;  // the kernel's: 0x0A a listening TCP socket, 0x07 an unconnected UDP one
  uint64_t inode = 0;

  bool operator==(const Socket&) const = default;
};

inline constexpr int kTcpListen = 0x0A;
inline constexpr int kUdpUnconnected = 0x07;

struct SocketTable {
  std::vector<Socket> sockets;
  // The tables that could not be read, as "open /proc/net/tcp6: ...".
  std::vector<std::string> unreadable;

  // A TCP socket listens on `port` at an address that 127.0.0.1 reaches
  // (127.0.0.1, 0.0.0.0, :: or ::ffff:127.0.0.1).
  bool tcpListensForLoopback(int port) const;
};

// The sockets of one table's text; `proto` names the table ("tcp6").
// Addresses are the kernel's words in host byte order, as it prints them:
// the text reads the same on a router of either byte order.
std::vector<Socket> parseProcNet(std::string_view text, const std::string& proto);

// The four tables; a table that cannot be read is noted, not fatal.
SocketTable readSockets(System& sys);

struct SocketOwner {
  int64_t pid = 0;
  std::string name;  // /proc/PID/comm, trimmed

  bool operator==(const SocketOwner&) const = default;
};

// The process holding each of `inodes`, found by walking /proc/PID/fd; at
// most `maxLinks` links are read, and the walk ends once every inode is
// found. An inode nobody is found to hold is absent.
std::map<uint64_t, SocketOwner> socketOwners(System& sys, const std::set<uint64_t>& inodes,
                                             size_t maxLinks = 65536);

}  // namespace tovrask
