/*
 * Wraps server data in the two outbound layouts: one function assembles the server entry from
 * address, port and user, the other takes it ready-made.
 */
#include "sharelink/outbound.h"

namespace tovrask {

Json vnextOutbound(std::string_view tag, std::string_view protocol, const std::string& address, int64_t port,
                   Json user) {
  Json server = Json::object();
  server["address"] = address;
  server["port"] = port;
  // Json::array is spelled out so that the single user stays wrapped in a list.
  server["users"] = Json::array({std::move(user)});
  Json ob = Json::object();
  ob["tag"] = std::string(tag);
  ob["protocol"] = std::string(protocol);
  ob["settings"] = Json::object({{"vnext", Json::array({std::move(server)})}});
  return ob;
}

Json serversOutbound(std::string_view tag, std::string_view protocol, Json server) {
  Json ob = Json::object();
  ob["tag"] = std::string(tag);
  ob["protocol"] = std::string(protocol);
  ob["settings"] = Json::object({{"servers", Json::array({std::move(server)})}});
  return ob;
}

}  // namespace tovrask
