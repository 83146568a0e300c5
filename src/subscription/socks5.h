// The SOCKS5 client of proxy-mode fetches (RFC 1928, no authentication,
// CONNECT with the host always sent as a domain name).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace tovrask {

using Deadline = std::chrono::steady_clock::time_point;

// Connects to the proxy at `proxyAddr` ("IP:PORT", numeric) within 15 s and
// has it connect to host:port. Returns the descriptor (non-blocking, close
// on exec), from then on carrying the tunnelled stream; nothing stays open
// on failure. Nothing waits past `deadline`.
Result<int> subSocks5Dial(Deadline deadline, const std::string& proxyAddr, const std::string& host,
                          int64_t port);

}  // namespace tovrask
