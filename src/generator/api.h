// The API inbound of the generated document (tag "api", 127.0.0.1): the
// reports find its port again in run.json to query the running core.
#pragma once

namespace tovrask {

inline constexpr const char* kApiTag = "api";
inline constexpr int kApiPort = 10853;

}  // namespace tovrask
