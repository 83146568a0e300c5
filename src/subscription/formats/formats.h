// The body formats besides link lists, one reader a file: each turns its
// entries into share links (node_link.h) and counts the rest in a SubBody
// under the fixed reason texts. body.cc picks the reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "subscription/body.h"
#include "subscription/formats/node_link.h"
#include "subscription/formats/yaml_walk.h"

namespace tovrask {

// ---- Clash / mihomo (clash.cc) ----

// The "proxies" of a Clash profile as YAML. A profile with
// "proxy-providers" and no "proxies" says so in out.note.
Status readClash(std::string_view text, SubBody& out);
// One entry of "proxies", from YAML or from a profile written as JSON.
void clashEntry(const YNode& entry, SubBody& out);
// A JSON value as the YAML node it also is.
YNode yamlFromJson(const Json& j);

// ---- JSON bodies (json_body.cc): the walk that hands out the entries ----

// Reads a JSON body of one of the formats below, one entry at a time.
// Errors: "JSON: ..." for text that is not JSON, or JSON of no known format.
Status readJsonBody(std::string_view text, SubBody& out);

// sing-box (sing_box.cc): one element of "outbounds", or of "endpoints".
void singBoxEntry(const Json& entry, bool endpoint, SubBody& out);
// SIP008 (sip008.cc): one element of "servers"; the usage figures.
void sip008Server(const Json& server, SubBody& out);
void sip008Usage(const Json* used, const Json* remaining, SubBody& out);
// core JSON (core_json.cc): one whole configuration, of which only
// "remarks" and "outbounds" are read.
void coreJsonConfig(const Json& config, SubBody& out);

// ---- shared by the readers ----

// Fields of a JSON object: text (a string, or an integer written in
// decimal), else "".
std::string jsonText(const Json& o, std::string_view key);
const Json* jsonObject(const Json& o, std::string_view key);
// The same, or an empty object, for walking down several levels at once.
const Json& jsonObjectOrEmpty(const Json& o, std::string_view key);
bool jsonTrue(const Json& o, std::string_view key);  // true, or the text of a truth value
// A string or a list of strings.
std::vector<std::string> jsonStrings(const Json& o, std::string_view key);

// "true", "yes", "on", "1", "y" in any case.
bool truthText(std::string_view s);

// A shadowsocks plugin as the formats give it.
struct SsPlugin {
  std::string name;  // "v2ray-plugin", "obfs-local", ...
  std::string mode, host, path;
  bool tls = false;
  bool mux = false;
  bool insecure = false;
  std::string other;  // the options of another plugin, as "k=v;k=v"
};
// The SIP002 form of "NAME" with "k=v;k;..." options (SIP008, sing-box).
SsPlugin ssPluginFromText(std::string_view name, std::string_view opts);
// Sets n.plugin, or returns the reason the node cannot be made: "ss plugin
// obfs", "ss plugin mux", "insecure TLS without a pin".
const char* applySsPlugin(const SsPlugin& p, NodeSpec& n);

// A finished node: its link, or the reason it has none when a check that
// every format shares fails (no server or port).
void addNode(const NodeSpec& n, SubBody& out);

}  // namespace tovrask
