// The URL form of VLESS and Trojan share links: scheme "://" [user "@"] host
// [":" port] [path] ["?" query] ["#" fragment].
//
// Hand-written because the behaviour is fixed by the links in the wild and no
// library does exactly this: the user part ends at the LAST "@", a query pair
// with a bad escape or a ";" is dropped instead of failing the link, and the
// first value of a key wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "sharelink/sharelink.h"

namespace tovrask {

struct ShareURL {
  std::string scheme;
  bool hasUser = false;
  std::string user;          // user name (before the first ":" of the user part), decoded
  bool hasPassword = false;  // the user part has a ":"
  std::string password;      // after that ":", decoded
  std::string host;          // without brackets, decoded
  std::string port;          // digits only, possibly empty
  std::string path;          // decoded
  std::string rawQuery;
  std::string fragment;  // decoded
  Query query;           // first value of each well-formed pair
};

// Errors read `parse "LINK": REASON`, for example
// `parse "vless://u@h:x": invalid port ":x" after host`, with the link's
// password hidden (redactURL), or its whole user part when `userIsSecret`
// (the password of Trojan and Hysteria2 links is their user part):
// `parse "trojan://xxxxx@h:x": ...`.
Result<ShareURL> parseShareURL(std::string_view raw, bool userIsSecret = false);

// `url` with the password of its user part ("user:password@") replaced by
// "xxxxx", for messages: they reach syslog and the web page. The user name
// stays. Text without "://" is returned unchanged.
std::string redactURL(std::string_view url);
// The same for every URL inside a message (one from a library, say): each
// "://" starts one, whose user part ends at the last "@" before "/", "?",
// "#", a quote, white space or the end.
std::string redactURLs(std::string_view text);

// Percent-decoding; "+" becomes a space when plusIsSpace (query components).
// nullopt on a "%" not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// The pairs of a query split at "&"; a pair holding ";" or a bad escape is
// dropped, a key without "=" has the empty value, the first value wins.
Query parseQuery(std::string_view rawQuery);

// The value of key, empty when absent (absent and empty mean the same).
std::string queryValue(const Query& q, std::string_view key);
// The same without a copy: empty when absent.
std::string_view queryView(const Query& q, std::string_view key);
// Whether the value of key is "1" or "true".
bool queryFlag(const Query& q, std::string_view key);

}  // namespace tovrask
