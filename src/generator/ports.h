// Every port the generated document and the router use, in one place, and
// the check that no two of them are the same. The core binds each inbound
// when it starts: two listeners on one port make it fail to start (or leave
// one of them without traffic), so a colliding configuration is refused
// before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/model.h"
#include "platform/error.h"

namespace tovrask {

// The local SOCKS5 proxy that `fetch_via proxy` subscriptions are fetched
// through (subscription/fetch.h, kSocksProxy): something else on the router
// listens there, so the document must leave the port free.
inline constexpr int kFetchProxyPort = 10808;

// Who uses a port. Listed by genPortsInUse from the fixed to the most freely
// configured, so that a collision names last what the user is least likely
// to change.
enum class PortUserKind {
  API,         // the API inbound, 127.0.0.1 (generator/api.h)
  FetchProxy,  // the fetch proxy, 127.0.0.1
  ChainLoop,   // a SOCKS loop between two layers of a chain, 127.0.0.1
  Device,      // the listener of a combination of device classes (device_ports), every address
  Inbound,     // an enabled inbound's tproxy_port, every address
};

struct PortUser {
  PortUserKind kind;
  int64_t port = 0;
  // The inbound's or the chain's name as written, the device listener's
  // tag; empty for the fixed ones.
  std::string name;
  bool tcp = true;  // the protocols bound: a TCP and a UDP socket of one port do not collide
  bool udp = false;

  // As a collision message names it: `inbound "lan" tproxy_port`, `the API
  // port`, `the fetch proxy port`, `chain "c" loop port`, `device_ports
  // listener "devices-1"`.
  std::string label() const;
};

// Two users of one port and protocol. `first` comes later in
// genPortsInUse's order than `second`.
struct PortCollision {
  PortUser first;
  PortUser second;

  // `inbound "lan" tproxy_port 10853 collides with the API port`.
  std::string message() const;
};

// Every port the document for `m` binds (with the API inbound), and the
// fetch proxy's. A configuration whose device classes cannot be planned
// (genDevicePlan's error, which the generation reports) lists no device
// listener.
std::vector<PortUser> genPortsInUse(const Model& m);

// Every pair of users of one port, each later user against every earlier
// one, in that order; two inbounds on one port are not a collision.
std::vector<PortCollision> genPortCollisions(const Model& m);

// The first collision as an error, as gen, test and apply refuse it; or
// the error of a configuration whose device classes cannot be planned.
Status genCheckPorts(const Model& m);

}  // namespace tovrask
