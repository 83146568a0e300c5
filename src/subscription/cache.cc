#include "subscription/cache.h"

#include <limits>

#include "platform/files.h"
#include "platform/paths.h"

namespace tovrask {

namespace {

// Field decoders: a value of another type (null included) leaves the field
// as it was, so one bad key does not cost the rest of the file.
void getString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) out = it->get<std::string>();
}

void getInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
  } else if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out = static_cast<int64_t>(u);
  }
}

void getBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_boolean()) out = it->get<bool>();
}

CachedNode decodeNode(const Json& v) {
  CachedNode n;
  if (!v.is_object()) return n;
  getString(v, "name", n.Name);
  getString(v, "uri", n.URI);
  getString(v, "fingerprint", n.Fingerprint);
  getBool(v, "stale", n.Stale);
  getInt(v, "stale_count", n.StaleCount);
  getInt(v, "first_seen", n.FirstSeen);
  getInt(v, "last_seen", n.LastSeen);
  return n;
}

SubUserinfo decodeUserinfo(const Json& v) {
  SubUserinfo u;
  getInt(v, "upload", u.Upload);
  getInt(v, "download", u.Download);
  getInt(v, "total", u.Total);
  getInt(v, "expire", u.Expire);
  getInt(v, "remaining", u.Remaining);
  getString(v, "raw", u.Raw);
  getInt(v, "fetched_at", u.FetchedAt);
  return u;
}

OrderedJson encodeNode(const CachedNode& n) {
  OrderedJson o = OrderedJson::object();
  o["name"] = n.Name;
  o["uri"] = n.URI;
  o["fingerprint"] = n.Fingerprint;
  o["stale"] = n.Stale;
  o["stale_count"] = n.StaleCount;
  o["first_seen"] = n.FirstSeen;
  o["last_seen"] = n.LastSeen;
  return o;
}

OrderedJson encodeUserinfo(const SubUserinfo& u) {
  OrderedJson o = OrderedJson::object();
  o["upload"] = u.Upload;
  o["download"] = u.Download;
  o["total"] = u.Total;
  o["expire"] = u.Expire;
  o["remaining"] = u.Remaining;
  if (!u.Raw.empty()) o["raw"] = u.Raw;
  if (u.FetchedAt != 0) o["fetched_at"] = u.FetchedAt;
  return o;
}

std::string cachePathIn(const std::string& dir, const std::string& name) {
  return dir + "/" + name + ".json";
}

}  // namespace

std::string cachePath(const std::string& name) { return cachePathIn(paths::kSubsDir, name); }

std::string encodeSubCache(const SubCache& c) {
  OrderedJson o = OrderedJson::object();
  o["name"] = c.Name;
  o["updated"] = c.Updated;
  if (c.Nodes.empty()) {
    o["nodes"] = nullptr;
  } else {
    OrderedJson nodes = OrderedJson::array();
    for (const auto& n : c.Nodes) nodes.push_back(encodeNode(n));
    o["nodes"] = std::move(nodes);
  }
  if (c.Userinfo) o["userinfo"] = encodeUserinfo(*c.Userinfo);
  return jsonDump(o);
}

void decodeSubCache(std::string_view text, SubCache& c) {
  auto parsed = jsonParse(text);
  if (!parsed || !parsed->is_object()) return;
  const Json& v = *parsed;
  getString(v, "name", c.Name);
  getInt(v, "updated", c.Updated);
  if (auto it = v.find("nodes"); it != v.end()) {
    if (it->is_null()) {
      c.Nodes.clear();
    } else if (it->is_array()) {
      c.Nodes.clear();
      c.Nodes.reserve(it->size());
      for (const auto& e : *it) c.Nodes.push_back(decodeNode(e));
    }
  }
  if (auto it = v.find("userinfo"); it != v.end()) {
    if (it->is_null()) {
      c.Userinfo.reset();
    } else if (it->is_object()) {
      c.Userinfo = decodeUserinfo(*it);
    }
  }
}

SubCache LoadSubCacheFrom(const std::string& dir, const std::string& name) {
  SubCache c;
  c.Name = name;
  auto text = readFile(cachePathIn(dir, name));
  if (text) decodeSubCache(*text, c);
  return c;
}

SubCache LoadSubCache(const std::string& name) { return LoadSubCacheFrom(paths::kSubsDir, name); }

Status SaveSubCacheTo(const std::string& dir, const SubCache& c) {
  if (auto st = mkdirAll(dir); !st) return st;
  return writeFileAtomic(cachePathIn(dir, c.Name), encodeSubCache(c), 0644);
}

Status SaveSubCache(const SubCache& c) { return SaveSubCacheTo(paths::kSubsDir, c); }

void loadCacheNodesInto(Model& m, const std::string& dir) {
  for (const auto& sub : m.Subscriptions) {
    SubCache c = LoadSubCacheFrom(dir, sub.Name);
    for (auto& e : c.Nodes) {
      Node n;
      n.Name = std::move(e.Name);
      n.Enabled = !e.Stale;
      n.URI = std::move(e.URI);
      n.FromSub = sub.Name;
      n.Fingerprint = std::move(e.Fingerprint);
      n.Stale = e.Stale;
      m.Nodes.push_back(std::move(n));
    }
  }
}

void loadCacheNodesInto(Model& m) { loadCacheNodesInto(m, paths::kSubsDir); }

}  // namespace tovrask
