// The shape shared by the outbound objects of all schemes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace tovrask {

// {"tag", "protocol", "settings": {"vnext": [{"address", "port", "users": [user]}]}}
Json vnextOutbound(std::string_view tag, std::string_view protocol, const std::string& address, int64_t port,
                   Json user);

// {"tag", "protocol", "settings": {"servers": [server]}}
Json serversOutbound(std::string_view tag, std::string_view protocol, Json server);

}  // namespace tovrask
