// Device classes: what the rules' device sources (MAC addresses, iface: and
// zone: entries) mean to the core, which never sees a MAC address, an
// interface or a zone.
//
// Each distinct set of device sources of an enabled rule is a class. The
// ruleset knows which classes a packet belongs to (its MAC address and the
// device it came in on) and diverts each combination of classes that can
// occur to a transparent-proxy listener of its own; the document has one
// more inbound per combination, and a rule with device sources matches the
// inbound tags of the combinations that include its class. So every rule
// whose sources include the device applies, in rule order, as if the core
// saw the device.
//
// Which combinations can occur is decided from the configuration alone (the
// generator runs no program): a packet carries one MAC address (one of the
// rules' or another) and comes in on one device, which may lie in any of the
// rules' interfaces and zones at once (their devices are known only to the
// ruleset). So the combinations are those of one MAC address and one set of
// interfaces and zones; the ruleset resolves the devices and picks, for
// each packet, one of them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/model.h"
#include "platform/error.h"

namespace tovrask {

// A set of classes, one bit per class.
using ClassSet = uint64_t;

// At most this many classes (the bits of a ClassSet), and this many
// distinct interfaces and zones (their sets are enumerated: 2^8).
inline constexpr size_t kMaxDeviceClasses = 64;
inline constexpr size_t kMaxDeviceAtoms = 8;

struct DeviceCombo {
  ClassSet classes = 0;
  int64_t port = 0;
  std::string tag;  // "devices-N", N counted from 1
};

struct DevicePlan {
  // The device sources of each class: MAC addresses lower-cased, and
  // "iface:NAME" and "zone:NAME" entries as written, each sorted.
  std::vector<std::vector<std::string>> classes;
  std::vector<std::string> macs;    // every MAC address of a class, lower-cased, in order of first use
  std::vector<std::string> atoms;   // every "iface:" and "zone:" entry, in order of first use
  std::vector<DeviceCombo> combos;  // ascending by class set; empty without device rules or inbound

  // The class of a rule's device sources; -1 for a rule without any.
  int classOf(const Rule& r) const;
  // The classes whose sources name this MAC address (any case).
  ClassSet macClasses(const std::string& mac) const;
  // The classes whose sources name this "iface:"/"zone:" entry.
  ClassSet atomClasses(const std::string& atom) const;
  // The combination of exactly these classes; nullptr for none.
  const DeviceCombo* combo(ClassSet classes) const;
  // The tags of the combinations that include class `c`.
  std::vector<std::string> tagsWith(int c) const;
};

// The device sources of a rule as its class names them: its MAC addresses
// lower-cased and its "iface:"/"zone:" entries as written, trimmed, sorted,
// without repeats; empty for a rule without any.
std::vector<std::string> genDeviceSources(const Rule& r);

// The plan of the Model's enabled rules with device sources, with listener
// ports counted from the first of `device_ports`. Fails past the limits
// above or when the ports do not fit the range, naming the limit.
Result<DevicePlan> genDevicePlan(const Model& m);

// "FIRST-LAST" of device_ports, or an error naming the option.
Result<std::pair<int64_t, int64_t>> genDevicePortRange(const std::string& text);

}  // namespace tovrask
