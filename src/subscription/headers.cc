#include "subscription/headers.h"

#include "platform/text.h"

namespace tovrask {

namespace {

// The token characters of a header name.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void setHeader(HeaderList& h, std::string_view name, std::string value) {
  std::string key = canonicalHeaderKey(name);
  for (auto& f : h) {
    if (f.name == key) {
      f.value = std::move(value);
      return;
    }
  }
  h.push_back({std::move(key), std::move(value)});
}

HeaderList applyHappHeaders(const Subscription& s, const std::string& hwid) {
  HeaderList h;
  setHeader(h, "User-Agent", s.UA.empty() ? std::string(kDefaultUA) : s.UA);
  if (!hwid.empty()) setHeader(h, "x-hwid", hwid);
  if (!s.DeviceOS.empty()) setHeader(h, "x-device-os", s.DeviceOS);
  if (!s.VerOS.empty()) setHeader(h, "x-ver-os", s.VerOS);
  if (!s.DeviceModel.empty()) setHeader(h, "x-device-model", s.DeviceModel);
  for (const auto& entry : s.Headers) {
    size_t colon = entry.find(':');
    if (colon == std::string::npos) continue;
    std::string_view e(entry);
    setHeader(h, trimSpace(e.substr(0, colon)), std::string(trimSpace(e.substr(colon + 1))));
  }
  return h;
}

HeaderList withoutCredentials(const HeaderList& h) {
  HeaderList out;
  for (const auto& f : h) {
    // Names are canonical, except those holding characters outside a token,
    // which no credential header has.
    if (f.name != "Authorization" && f.name != "Proxy-Authorization" && f.name != "Cookie") out.push_back(f);
  }
  return out;
}

Result<std::vector<std::string>> headerLines(const HeaderList& h) {
  std::vector<std::string> lines;
  for (const auto& f : h) {
    if (!isToken(f.name)) return err("invalid header field name " + quote(f.name));
    if (f.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return err("invalid header field value for " + quote(f.name));
    }
    // "Name;" is how an empty value is sent: "Name:" would remove the header.
    lines.push_back(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
  }
  return lines;
}

}  // namespace tovrask
