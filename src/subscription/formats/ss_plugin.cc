// Shadowsocks plugins as Clash, SIP008 and sing-box give them, in the SIP002
// form of the link ("v2ray-plugin;mode=websocket;host=H;path=P;tls").

#include "platform/text.h"
#include "subscription/formats/formats.h"

namespace tovrask {

SsPlugin ssPluginFromText(std::string_view name, std::string_view opts) {
  SsPlugin p;
  p.name = std::string(trimSpace(name));
  p.other = std::string(trimSpace(opts));
  for (const std::string& part : split(opts, ";")) {
    std::string_view item = trimSpace(part);
    size_t eq = item.find('=');
    std::string_view key = trimSpace(item.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? "" : trimSpace(item.substr(eq + 1));
    if (key == "mode") p.mode = value;
    if (key == "host") p.host = value;
    if (key == "path") p.path = value;
    if (key == "tls") p.tls = eq == std::string_view::npos || truthText(value);
    // v2ray-plugin's "mux=N" is a concurrency: 0 turns it off.
    if (key == "mux")
      p.mux = eq == std::string_view::npos || (value != "0" && !value.empty() && value != "false");
  }
  return p;
}

const char* applySsPlugin(const SsPlugin& p, NodeSpec& n) {
  if (p.name.empty()) return nullptr;
  if (p.name == "obfs" || p.name == "obfs-local" || p.name == "simple-obfs") return "ss plugin obfs";
  if (p.name != "v2ray-plugin") {
    // Carried as the provider wrote it: the link parser decides.
    n.plugin = p.other.empty() ? p.name : p.name + ";" + p.other;
    return nullptr;
  }
  if (p.mux) return "ss plugin mux";
  // The plugin form has no certificate pin.
  if (p.tls && p.insecure) return "insecure TLS without a pin";
  n.plugin = "v2ray-plugin;mode=" + (p.mode.empty() ? std::string("websocket") : p.mode);
  if (!p.host.empty()) n.plugin += ";host=" + p.host;
  if (!p.path.empty()) n.plugin += ";path=" + p.path;
  if (p.tls) n.plugin += ";tls";
  return nullptr;
}

}  // namespace tovrask
