// ParseShareLink on arbitrary bytes: no crash, and a parsed link must give a
// well-formed outbound object, the same one on every call.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.h"
#include "sharelink/sharelink.h"

using namespace tovrask;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view link(reinterpret_cast<const char*>(data), size);
  auto ob = ParseShareLink(link, "fz");
  if (!ob) {
    if (ob.error().message.empty()) std::abort();
    return 0;
  }
  if (!ob->is_object() || (*ob)["tag"] != "fz" || !(*ob)["protocol"].is_string()) std::abort();
  const Json& settings = (*ob)["settings"];
  const Json& list = settings.contains("vnext") ? settings["vnext"] : settings["servers"];
  if (!list.is_array() || list.size() != 1 || !list[0]["port"].is_number_integer()) std::abort();
  if ((*ob)["protocol"] != "shadowsocks" && !(*ob)["streamSettings"]["network"].is_string()) std::abort();
  auto again = ParseShareLink(link, "fz");
  if (!again || *again != *ob) std::abort();
  (void)jsonDump(*ob);
  return 0;
}
