// TCP reachability probes: many plain connects at once, on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tovrask {

// A host is an IPv4 or IPv6 literal (without brackets) or a name; `port` is
// 1..65535. `label` is the "host:port" text used in error messages.
struct ProbeTarget {
  std::string host;
  int port = 0;
  std::string label;
};

struct ProbeResult {
  bool ok = false;
  // Whole milliseconds from the connect attempt to the address that answered
  // until it connected: not the name lookup, nor any wait for a socket.
  int64_t latencyMs = 0;
  std::string error;  // empty when ok
};

// Probes every target; each probe has its own deadline of `timeoutMs` from
// its own start, covering name resolution and the connect, and the socket
// is closed as soon as it connects.
//
// Resources stay bounded however many targets there are: one event loop
// multiplexes non-blocking connects and the name lookups (platform/
// resolver.h: each distinct name once, all at the same time, over one socket
// per name server); and never more sockets are open than the open-file limit
// leaves room for (the soft limit is raised towards the hard one first, as
// far as the targets need; see probeSocketBudget). With
// thousands of targets they are shared among up to four such loops, one per
// CPU, each with its part of the sockets. A probe
// of a name starts with its lookup; a probe of an address literal that waits
// for a free socket has not started yet, so its deadline has not either; with
// more silent targets than descriptors the whole run takes one time-out per
// such batch.
//
// `allStarted`, when given, is called once, on one of the probing threads,
// as soon as every target has a connect under way or has failed, apart
// from names whose lookup has not answered yet: from then on the probes
// only wait, and other work no longer delays a probe's start.
std::vector<ProbeResult> probeTCP(const std::vector<ProbeTarget>& targets, int timeoutMs,
                                  const std::function<void()>& allStarted = {});

// How many sockets probeTCP may hold open at once in this process for
// `wanted` of them, after raising the soft limit of open files towards the
// hard one as far as they and a reserve of 64 need (never lowering it): the
// soft limit less the reserve, or half of a limit of 128 or less.
size_t probeSocketBudget(size_t wanted);

}  // namespace tovrask
