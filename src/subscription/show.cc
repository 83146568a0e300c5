#include "subscription/show.h"

#include <array>

#include "model/uci.h"
#include "platform/json.h"
#include "platform/text.h"
#include "sharelink/url.h"
#include "subscription/cache.h"
#include "subscription/last_error.h"
#include "subscription/names.h"

namespace tovrask {

namespace {

constexpr std::string_view kMask = "xxxxx";
constexpr std::array<std::string_view, 6> kSecretKeys = {"token", "key", "password", "auth", "uuid", "sub"};

bool secretKey(std::string_view key) {
  std::string k = toLower(percentDecode(key, true).value_or(std::string(key)));
  for (auto s : kSecretKeys) {
    if (k == s) return true;
  }
  return false;
}

OrderedJson record(System& sys, const Subscription& s) {
  OrderedJson r = OrderedJson::object();
  r["name"] = s.Name;
  r["enabled"] = s.Enabled;
  r["url"] = maskSubURL(s.URL);
  r["fetch_via"] = s.FetchVia.text();
  // A name that could leave the directories is never a path.
  std::optional<std::string> cacheError;
  SubCache c;
  std::optional<SubLastError> last;
  if (auto ok = checkSubName(s.Name); !ok) {
    cacheError = "unreadable: " + ok.error().message;
  } else {
    auto loaded = LoadSubCacheChecked(sys, s.Name);
    if (loaded) {
      c = std::move(*loaded);
    } else {
      cacheError = loaded.error().message;
    }
    last = subLastError(sys, s.Name);
  }
  int64_t stale = 0;
  for (const CachedNode& n : c.Nodes) stale += n.Stale;
  r["updated"] = c.Updated;
  r["format"] = c.Format.empty() ? OrderedJson(nullptr) : OrderedJson(c.Format);
  r["nodes"] = static_cast<int64_t>(c.Nodes.size()) - stale;
  r["stale"] = stale;
  OrderedJson skipped = OrderedJson::object();
  for (const auto& [reason, count] : c.Skipped) skipped[reason] = count;
  r["skipped"] = std::move(skipped);
  r["ignored"] = c.Ignored;
  r["usage"] = c.Userinfo ? subUserinfoJson(*c.Userinfo) : OrderedJson(nullptr);
  r["last_error"] = last ? OrderedJson(last->Message) : OrderedJson(nullptr);
  r["last_error_at"] = last ? OrderedJson(last->Time) : OrderedJson(nullptr);
  if (cacheError) r["cache_error"] = *cacheError;
  return r;
}

}  // namespace

std::string maskSubURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string out(url.substr(0, start));
  std::string_view authority = url.substr(start, end - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += std::string(kMask) + "@";
    authority.remove_prefix(at + 1);
  }
  out += authority;
  size_t q = url.find('?', end);
  size_t hash = url.find('#', end);
  if (q == std::string_view::npos || (hash != std::string_view::npos && hash < q)) {
    out += url.substr(end);
    return out;
  }
  out += url.substr(end, q + 1 - end);
  size_t qend = hash == std::string_view::npos ? url.size() : hash;
  std::string_view query = url.substr(q + 1, qend - q - 1);
  bool first = true;
  for (const std::string& pair : split(query, "&")) {
    out += first ? "" : "&";
    first = false;
    size_t eq = pair.find('=');
    if (eq != std::string::npos && secretKey(std::string_view(pair).substr(0, eq))) {
      out += pair.substr(0, eq + 1) + std::string(kMask);
    } else {
      out += pair;
    }
  }
  out += url.substr(qend);
  return out;
}

Result<std::string> SubShowJSON(System& sys, const std::optional<std::string>& wanted) {
  auto m = ReadUCI(sys);
  if (!m) return std::unexpected(m.error());
  OrderedJson list = OrderedJson::array();
  for (const Subscription& s : m->Subscriptions) {
    if (wanted && s.Name != *wanted) continue;
    list.push_back(record(sys, s));
  }
  if (wanted && list.empty()) return err("subscription " + quote(*wanted) + " not found");
  return jsonDump(list);
}

}  // namespace tovrask
