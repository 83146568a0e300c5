// The URL form of VLESS and Trojan share links: scheme "://" [user "@"] host
// [":" port] [path] ["?" query] ["#" fragment].
//
// Hand-written because the behaviour is fixed by the links in the wild and no
// library does exactly this: the user part ends at the LAST "@", a query pair
// with a bad escape or a ";" is dropped instead of failing the link, and the
// first value of a key wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "sharelink/record.h"

namespace tovrask {

// The parts of a URL, as views of the text it was read from, or of the
// arena for the parts that had escapes to decode. Valid while both are.
struct ShareURL {
  std::string_view scheme;
  bool hasUser = false;
  std::string_view user;      // user name (before the first ":" of the user part), decoded
  bool hasPassword = false;   // the user part has a ":"
  std::string_view password;  // after that ":", decoded
  std::string_view host;      // without brackets, decoded
  std::string_view port;      // digits only, possibly empty
  std::string_view path;      // decoded
  std::string_view rawQuery;
  std::string_view fragment;  // decoded
  TextArena* text = nullptr;  // where decoded query values go

  // The query's pairs, found in one pass when the URL is read (a link has a
  // dozen pairs and is asked about as many keys); a longer query is looked
  // up in the text itself.
  struct Pair {
    uint16_t key = 0, keyEnd = 0, value = 0, end = 0;  // offsets in rawQuery
    bool dropped = false;                              // holds ";" or a bad escape
    bool encodedKey = false, encodedValue = false;     // "%" or "+" to decode
  };
  static constexpr size_t kIndexedPairs = 32;
  Pair pairs[kIndexedPairs];
  uint8_t pairCount = 0;
  bool indexed = false;
  // Finds the pairs of rawQuery (indexed stays false when it has more, or
  // is longer than 65,535 bytes).
  void indexQuery();

  // The first value of `key` in the query, decoded as a query component;
  // empty when absent (absent and empty mean the same). Pairs are split at
  // "&"; a pair holding ";" or a bad escape is dropped (and does not hide
  // a later pair of the key); a key without "=" has the empty value.
  std::string_view query(std::string_view key) const;
  // Whether the value of key is "1" or "true".
  bool queryFlag(std::string_view key) const;
};

// Errors read `parse "LINK": REASON`, for example
// `parse "vless://u@h:x": invalid port ":x" after host`, with the link's
// password hidden (redactURL), or its whole user part when `userIsSecret`
// (the password of Trojan and Hysteria2 links is their user part):
// `parse "trojan://xxxxx@h:x": ...`. Decoded parts go into `text`.
// The parts are given in `out`, not as a Result: libc++ 16, the router
// builds' C++ library, keeps an expected's flag in the tail padding of its
// value, which copying this trivially copyable struct overwrites.
Status parseShareURL(std::string_view raw, TextArena& text, ShareURL& out, bool userIsSecret = false);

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
// The same into `text`: `s` itself when there is nothing to decode.
std::optional<std::string_view> percentDecode(std::string_view s, bool plusIsSpace, TextArena& text);

}  // namespace tovrask
