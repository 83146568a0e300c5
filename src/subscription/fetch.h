// One fetch of one subscription over HTTP(S), directly or through the SOCKS5
// proxy at 127.0.0.1:10808, with the client's identifying headers.
//
// The servers are outside our control, and the fetch runs from cron on a
// router with little memory: the whole request (redirects and the proxy
// exchange included) ends within 30 s, at most 8 MiB of body is received and
// the rest never read, only http and https are fetched (redirects included),
// and only a 200 answer counts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "platform/error.h"
#include "platform/system.h"
#include "subscription/body.h"
#include "subscription/cache.h"

namespace tovrask {

inline constexpr int kFetchTimeout = 30;       // seconds, the whole request
inline constexpr size_t kBodyLimit = 8388608;  // 8 MiB; the rest is ignored
inline constexpr int kMaxRedirects = 10;       // followed in a row
inline constexpr const char* kSocksProxy = "127.0.0.1:10808";

struct FetchedSub {
  SubBody body;  // its links, format and what was skipped
  // From "Subscription-Userinfo"; without one, the figures the body carries.
  std::optional<SubUserinfo> userinfo;
};

// True when s.FetchVia is "proxy" in any letter case.
bool subUsesProxy(const Subscription& s);

// GET s.URL; what a 200 answer's body holds (possibly no links) and its
// usage record. Errors carry the transport's own text, the SOCKS5 texts,
// "subscription NAME: HTTP CODE", or "subscription NAME: unreadable body:
// ..." for a body that is JSON or a Clash profile but cannot be read.
// The hardware identifier's file and the clock of the usage record are
// reached through `sys`; the transfer itself is libcurl's.
Result<FetchedSub> FetchSubscriptionFull(System& sys, const Subscription& s);
Result<std::vector<std::string>> FetchSubscription(System& sys, const Subscription& s);

}  // namespace tovrask
