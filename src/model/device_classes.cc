#include "model/device_classes.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "model/values.h"
#include "platform/text.h"

namespace tovrask {

namespace {

bool isAtom(std::string_view e) { return e.starts_with("iface:") || e.starts_with("zone:"); }

// Enabled rules in the order the generator emits them.
std::vector<const Rule*> rulesInOrder(const Model& m) {
  std::vector<const Rule*> out;
  for (const auto& r : m.Rules) {
    if (r.Enabled) out.push_back(&r);
  }
  std::stable_sort(out.begin(), out.end(), [](const Rule* a, const Rule* b) { return a->Order < b->Order; });
  return out;
}

template <class T>
size_t indexOf(const std::vector<T>& list, const T& v) {
  return static_cast<size_t>(std::find(list.begin(), list.end(), v) - list.begin());
}

bool parsePort(std::string_view s, int64_t& out) {
  s = trimSpace(s);
  if (s.empty() || s.size() > 5) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 1 && out <= 65535;
}

}  // namespace

std::vector<std::string> genDeviceSources(const Rule& r) {
  std::set<std::string> out;
  for (const auto& raw : r.Src) {
    std::string e(trimSpace(raw));
    if (isAtom(e)) {
      out.insert(e);
    } else if (isMAC(e)) {
      out.insert(toLower(e));
    }
  }
  return {out.begin(), out.end()};
}

int DevicePlan::classOf(const Rule& r) const {
  auto src = genDeviceSources(r);
  if (src.empty()) return -1;
  size_t i = indexOf(classes, src);
  return i < classes.size() ? static_cast<int>(i) : -1;
}

ClassSet DevicePlan::macClasses(const std::string& mac) const {
  std::string m = toLower(mac);
  ClassSet s = 0;
  for (size_t i = 0; i < classes.size(); ++i) {
    if (std::binary_search(classes[i].begin(), classes[i].end(), m)) s |= ClassSet{1} << i;
  }
  return s;
}

ClassSet DevicePlan::atomClasses(const std::string& atom) const {
  ClassSet s = 0;
  for (size_t i = 0; i < classes.size(); ++i) {
    if (std::binary_search(classes[i].begin(), classes[i].end(), atom)) s |= ClassSet{1} << i;
  }
  return s;
}

const DeviceCombo* DevicePlan::combo(ClassSet set) const {
  for (const auto& c : combos) {
    if (c.classes == set) return &c;
  }
  return nullptr;
}

std::vector<std::string> DevicePlan::tagsWith(int c) const {
  std::vector<std::string> out;
  if (c < 0) return out;
  for (const auto& combo : combos) {
    if (combo.classes & (ClassSet{1} << c)) out.push_back(combo.tag);
  }
  return out;
}

Result<std::pair<int64_t, int64_t>> genDevicePortRange(const std::string& text) {
  std::string_view t = trimSpace(text);
  size_t dash = t.find('-');
  int64_t first = 0, last = 0;
  if (dash == std::string_view::npos || !parsePort(t.substr(0, dash), first) ||
      !parsePort(t.substr(dash + 1), last) || first > last) {
    return err("device_ports " + quote(text) + ": not a range of ports (FIRST-LAST, 1-65535)");
  }
  return std::pair{first, last};
}

Result<DevicePlan> genDevicePlan(const Model& m) {
  DevicePlan p;
  for (const Rule* r : rulesInOrder(m)) {
    auto src = genDeviceSources(*r);
    if (src.empty() || indexOf(p.classes, src) < p.classes.size()) continue;
    for (const auto& e : src) {
      auto& list = isAtom(e) ? p.atoms : p.macs;
      if (indexOf(list, e) == list.size()) list.push_back(e);
    }
    p.classes.push_back(std::move(src));
  }
  if (p.classes.size() > kMaxDeviceClasses) {
    return err("rules with device sources form " + std::to_string(p.classes.size()) +
               " device classes; at most " + std::to_string(kMaxDeviceClasses) + " can be combined");
  }
  if (p.atoms.size() > kMaxDeviceAtoms) {
    return err("rules with device sources name " + std::to_string(p.atoms.size()) +
               " interfaces and zones; at most " + std::to_string(kMaxDeviceAtoms) + " can be combined");
  }
  bool intercepting =
      std::any_of(m.Inbounds.begin(), m.Inbounds.end(), [](const Inbound& in) { return in.Enabled; });
  if (p.classes.empty() || !intercepting) return p;

  // One MAC address (a rule's or none of them) and any set of the rules'
  // interfaces and zones that a device may lie in.
  std::vector<ClassSet> atomSets;
  for (const auto& a : p.atoms) atomSets.push_back(p.atomClasses(a));
  std::set<ClassSet> sets;
  std::vector<ClassSet> macSets = {0};
  for (const auto& mac : p.macs) macSets.push_back(p.macClasses(mac));
  for (ClassSet a : macSets) {
    for (uint32_t t = 0; t < (uint32_t{1} << atomSets.size()); ++t) {
      ClassSet s = a;
      for (size_t i = 0; i < atomSets.size(); ++i) {
        if (t & (uint32_t{1} << i)) s |= atomSets[i];
      }
      if (s != 0) sets.insert(s);
    }
  }
  auto range = genDevicePortRange(m.Globals.DevicePorts);
  if (!range) return std::unexpected(range.error());
  int64_t room = range->second - range->first + 1;
  if (static_cast<int64_t>(sets.size()) > room) {
    return err("rules with device sources need " + std::to_string(sets.size()) + " listeners; device_ports " +
               quote(m.Globals.DevicePorts) + " holds " + std::to_string(room));
  }
  int64_t port = range->first;
  for (ClassSet s : sets) {
    p.combos.push_back({s, port, "devices-" + std::to_string(p.combos.size() + 1)});
    ++port;
  }
  return p;
}

}  // namespace tovrask
