// The core's service as procd reports it, and the sockets that listen on
// the router: what the status report tells about the data path.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace tovrask {

// The state of the core's service from procd's `ubus call service list
// '{"name":"xray"}'`: "running" (an instance runs), "respawning" (none
// runs, one procd will start again: it still has its "respawn" settings),
// "failed" (none runs and procd will not start one again: after a crash
// loop it halts the instance and drops its respawn settings, keeping its
// exit code), "stopped" (no instance), or "unknown" (no answer).
std::string liveCoreState(System& sys);
// The same over the text of the reply.
std::string liveParseServiceList(std::string_view reply, const std::string& service);

// The local ports of the router's listening sockets: TCP in state LISTEN
// (/proc/net/tcp, tcp6) and unconnected UDP sockets (udp, udp6), whatever
// their address. Read a buffer at a time within one program's share of the
// budget of `sys`: what was read by then counts (a table of thousands of
// connections takes milliseconds). A missing table (no IPv6) lists nothing.
struct liveListeners {
  std::set<int> tcp;
  std::set<int> udp;
};
liveListeners liveReadListeners(System& sys);
// The ports of one /proc/net table's text (`tcp`: the TCP form).
void liveParseProcNet(std::string_view text, bool tcp, std::set<int>& ports);

}  // namespace tovrask
