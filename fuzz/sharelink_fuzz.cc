// ParseShareLink on arbitrary bytes: no crash, and a parsed link must give a
// well-formed outbound object, the same one on every call and whether or not
// its check is asked for; the check and linkSkipReason agree; no outbound
// carries a socket option of the link's own.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.h"
#include "platform/text.h"
#include "sharelink/sharelink.h"

using namespace tovrask;

namespace {

bool has(const Json& v, const char* key) { return v.is_object() && v.contains(key); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view link(reinterpret_cast<const char*>(data), size);
  LinkCheck check;
  auto ob = ParseShareLink(link, "fz", &check);
  auto reason = linkSkipReason(link);
  std::string_view trimmed = trimSpace(link);
  bool known = false;
  for (std::string_view s : {"vless://", "vmess://", "trojan://", "ss://", "hysteria2://", "hy2://"})
    known = known || trimmed.starts_with(s);
  if (known && reason != linkSkipReason(ob, check)) std::abort();
  if (!ob) {
    if (ob.error().message.empty() || !reason) std::abort();
    return 0;
  }
  if (!ob->is_object() || (*ob)["tag"] != "fz" || !(*ob)["protocol"].is_string()) std::abort();
  const Json& settings = (*ob)["settings"];
  const Json& stream = has(*ob, "streamSettings") ? (*ob)["streamSettings"] : Json::object();
  if ((*ob)["protocol"] == "hysteria") {
    if (!settings["address"].is_string() || !settings["port"].is_number_integer()) std::abort();
    if (stream["network"] != "hysteria" || stream["security"] != "tls") std::abort();
  } else {
    const Json& list = has(settings, "vnext") ? settings["vnext"] : settings["servers"];
    if (!list.is_array() || list.size() != 1 || !list[0]["port"].is_number_integer()) std::abort();
    if ((*ob)["protocol"] != "shadowsocks" && !stream["network"].is_string()) std::abort();
  }
  // The mark of the proxy's own traffic is the generator's to set.
  if (has(stream, "sockopt")) std::abort();
  if (has(stream, "xhttpSettings") && has(stream["xhttpSettings"], "extra") &&
      has(stream["xhttpSettings"]["extra"], "downloadSettings") &&
      has(stream["xhttpSettings"]["extra"]["downloadSettings"], "sockopt")) {
    std::abort();
  }
  if (has(stream, "tlsSettings") && has(stream["tlsSettings"], "allowInsecure")) std::abort();
  if (reason.has_value() != check.coreRefuses()) std::abort();
  auto again = ParseShareLink(link, "fz");
  if (!again || *again != *ob) std::abort();
  (void)jsonDump(*ob);
  return 0;
}
