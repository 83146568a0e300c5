// The request headers of a subscription fetch: the client's identification,
// the device identifier and descriptions, and the extra headers configured
// for the subscription.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "platform/error.h"

namespace tovrask {

inline constexpr const char* kDefaultUA = "Happ/3.13.0";

struct HeaderField {
  std::string name;
  std::string value;

  bool operator==(const HeaderField&) const = default;
};
using HeaderList = std::vector<HeaderField>;

// "x-hwid" -> "X-Hwid": the first letter and each letter after a hyphen in
// upper case, the rest in lower case. A name holding a space or a character
// not allowed in header names is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Sets `name` (in canonical form) to `value`, replacing a header of the same
// canonical name where it stands.
void setHeader(HeaderList& h, std::string_view name, std::string value);

// User-Agent, X-Hwid (when `hwid` is not empty), X-Device-Os, X-Ver-Os,
// X-Device-Model (when set), then each "NAME: VALUE" entry of s.Headers
// (entries without ":" ignored), each replacing what came before.
HeaderList applyHappHeaders(const Subscription& s, const std::string& hwid);

// The headers without those that carry credentials (Authorization,
// Proxy-Authorization, Cookie): what a redirect to another origin gets.
HeaderList withoutCredentials(const HeaderList& h);

// The header lines as they go on the wire. A name that is not a header token
// or a value holding a line break or NUL is refused rather than sent: it
// would break the request apart.
Result<std::vector<std::string>> headerLines(const HeaderList& h);

}  // namespace tovrask
