// The "dns" section of the configuration document.
#pragma once

#include <string>
#include <string_view>

#include "model/model.h"
#include "platform/json.h"

namespace tovrask {

// The "dns" object: upstream servers, per-resolver domains and client
// addresses, blocked domains and, in fake-IP mode, the fake address pool.
Json dnsRender(const Model& m);

// The server address of a resolver by its type; empty means no server.
std::string dnsResolverAddress(const Resolver& r);

// The trimmed address with `scheme` in front unless it already has one
// ("://" anywhere); empty stays empty.
std::string dnsEnsureScheme(std::string_view addr, std::string_view scheme);

// The address of the first fakeip resolver holding a "/", else 198.18.0.0/15.
std::string dnsFakePool(const Model& m);

// The first address-class entry of a source list without its prefix length;
// empty when there is none.
std::string dnsFirstClientIP(const StringList& src);

// Entries trimmed, empty ones dropped, order kept.
StringList dnsCleanEntries(const StringList& list);

}  // namespace tovrask
