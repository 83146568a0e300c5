#include "subscription/cache.h"

#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "model/uci.h"
#include "platform/files.h"
#include "platform/json_sax.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "subscription/names.h"

namespace tovrask {

namespace {

// The keys of a cache file, each known by one comparison when it is read
// instead of by one per field its value might fill (half of the reading).
enum class Key {
  Other,
  Nodes,
  Userinfo,
  Stale,
  Name,
  Uri,
  Fingerprint,
  Raw,
  Updated,
  StaleCount,
  FirstSeen,
  LastSeen,
  Upload,
  Download,
  Total,
  Expire,
  Remaining,
  FetchedAt,
  Format,
  Skipped,
  Ignored
};

Key keyOf(std::string_view k) {
  static constexpr std::pair<std::string_view, Key> kKeys[] = {
      {"nodes", Key::Nodes},
      {"userinfo", Key::Userinfo},
      {"stale", Key::Stale},
      {"name", Key::Name},
      {"uri", Key::Uri},
      {"fingerprint", Key::Fingerprint},
      {"raw", Key::Raw},
      {"updated", Key::Updated},
      {"stale_count", Key::StaleCount},
      {"first_seen", Key::FirstSeen},
      {"last_seen", Key::LastSeen},
      {"upload", Key::Upload},
      {"download", Key::Download},
      {"total", Key::Total},
      {"expire", Key::Expire},
      {"remaining", Key::Remaining},
      {"fetched_at", Key::FetchedAt},
      {"format", Key::Format},
      {"skipped", Key::Skipped},
      {"ignored", Key::Ignored},
  };
  for (const auto& [name, key] : kKeys) {
    if (k == name) return key;
  }
  return Key::Other;
}

// Decodes a cache file event by event: a cache of thousands of nodes is read
// by every command, and building a document tree of it first costs more
// than the rest of the decoding. A value of the wrong type (null included)
// leaves its field as it was, so one bad key does not cost the rest of the
// file; an element of "nodes" that is not an object gives an empty entry.
class CacheSax final : public nlohmann::json_sax<Json> {
 public:
  explicit CacheSax(SubCache& c) : c_(c) {}

  bool null() override {
    if (top() == Ctx::Root && key_ == Key::Nodes) c_.Nodes.clear();
    if (top() == Ctx::Root && key_ == Key::Userinfo) c_.Userinfo.reset();
    if (top() == Ctx::Root && key_ == Key::Skipped) c_.Skipped.clear();
    scalar();
    return true;
  }
  bool boolean(bool v) override {
    if (top() == Ctx::Node && key_ == Key::Stale) c_.Nodes.back().Stale = v;
    scalar();
    return true;
  }
  bool number_integer(number_integer_t v) override {
    integer(v);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      integer(static_cast<int64_t>(v));
    } else {
      scalar();
    }
    return true;
  }
  bool number_float(number_float_t, const string_t&) override {
    scalar();
    return true;
  }
  bool string(string_t& v) override {
    if (top() == Ctx::Root && key_ == Key::Name) {
      c_.Name = std::move(v);
    } else if (top() == Ctx::Root && key_ == Key::Format) {
      c_.Format = std::move(v);
    } else if (top() == Ctx::Node) {
      // Copied, not moved: the reader's string grew by doubling, and tens of
      // thousands of nodes would keep that slack for the whole run.
      CachedNode& n = c_.Nodes.back();
      if (key_ == Key::Name) n.Name = v;
      if (key_ == Key::Uri) n.URI = v;
      if (key_ == Key::Fingerprint) n.Fingerprint = v;
    } else if (top() == Ctx::Userinfo && key_ == Key::Raw) {
      c_.Userinfo->Raw = std::move(v);
    }
    scalar();
    return true;
  }
  bool binary(binary_t&) override {
    scalar();
    return true;
  }
  bool key(string_t& k) override {
    // A reason of "skipped" is the provider's text, not a key of ours.
    if (top() == Ctx::Skipped) {
      reason_ = std::move(k);
      return true;
    }
    key_ = keyOf(k);
    return true;
  }
  bool start_object(std::size_t) override {
    if (stack_.empty()) {
      stack_.push_back(Ctx::Root);
    } else if (top() == Ctx::Nodes) {
      c_.Nodes.emplace_back();
      stack_.push_back(Ctx::Node);
    } else if (top() == Ctx::Root && key_ == Key::Userinfo) {
      c_.Userinfo = SubUserinfo{};
      stack_.push_back(Ctx::Userinfo);
    } else if (top() == Ctx::Root && key_ == Key::Skipped) {
      c_.Skipped.clear();
      stack_.push_back(Ctx::Skipped);
    } else {
      stack_.push_back(Ctx::Skip);
    }
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    // A document that is not an object is not a cache file.
    if (stack_.empty()) return false;
    if (top() == Ctx::Root && key_ == Key::Nodes) {
      c_.Nodes.clear();
      stack_.push_back(Ctx::Nodes);
    } else {
      if (top() == Ctx::Nodes) c_.Nodes.emplace_back();
      stack_.push_back(Ctx::Skip);
    }
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Ctx { Root, Nodes, Node, Userinfo, Skipped, Skip };

  Ctx top() const { return stack_.empty() ? Ctx::Skip : stack_.back(); }

  // A scalar in the node list is an element of the wrong type.
  void scalar() {
    if (top() == Ctx::Nodes) c_.Nodes.emplace_back();
  }

  void integer(int64_t v) {
    switch (top()) {
      case Ctx::Root:
        if (key_ == Key::Updated) c_.Updated = v;
        if (key_ == Key::Ignored) c_.Ignored = v;
        break;
      case Ctx::Skipped:
        c_.Skipped[reason_] = v;
        break;
      case Ctx::Node: {
        CachedNode& n = c_.Nodes.back();
        if (key_ == Key::StaleCount) n.StaleCount = v;
        if (key_ == Key::FirstSeen) n.FirstSeen = v;
        if (key_ == Key::LastSeen) n.LastSeen = v;
        break;
      }
      case Ctx::Userinfo: {
        SubUserinfo& u = *c_.Userinfo;
        if (key_ == Key::Upload) u.Upload = v;
        if (key_ == Key::Download) u.Download = v;
        if (key_ == Key::Total) u.Total = v;
        if (key_ == Key::Expire) u.Expire = v;
        if (key_ == Key::Remaining) u.Remaining = v;
        if (key_ == Key::FetchedAt) u.FetchedAt = v;
        break;
      }
      case Ctx::Nodes:
        c_.Nodes.emplace_back();
        break;
      case Ctx::Skip:
        break;
    }
  }

  SubCache& c_;
  std::vector<Ctx> stack_;
  Key key_ = Key::Other;
  std::string reason_;
};

// One entry of "nodes" at its place in the file, written field by field
// into `out`: a cache holds tens of thousands of them, and a tree per entry
// (or per string) would cost more than the writing. Strings go through the
// one JSON writer.
void encodeNodeTo(const CachedNode& n, std::string& out) {
  auto num = [&](int64_t v) { out += std::to_string(v); };
  out += "{\n      \"name\": ";
  jsonAppendString(out, n.Name);
  out += ",\n      \"uri\": ";
  jsonAppendString(out, n.URI);
  out += ",\n      \"fingerprint\": ";
  jsonAppendString(out, n.Fingerprint);
  out += n.Stale ? ",\n      \"stale\": true" : ",\n      \"stale\": false";
  out += ",\n      \"stale_count\": ";
  num(n.StaleCount);
  out += ",\n      \"first_seen\": ";
  num(n.FirstSeen);
  out += ",\n      \"last_seen\": ";
  num(n.LastSeen);
  out += "\n    }";
}

}  // namespace

OrderedJson subUserinfoJson(const SubUserinfo& u) {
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

namespace {

std::string cachePathIn(const std::string& dir, const std::string& name) {
  return dir + "/" + name + ".json";
}

}  // namespace

std::string cachePath(const std::string& name) { return cachePathIn(paths::kSubsDir, name); }

std::string encodeSubCache(const SubCache& c) {
  std::string out;
  encodeSubCacheTo(c, [&](std::string_view piece) { out += piece; });
  return out;
}

void encodeSubCacheTo(const SubCache& c, const std::function<void(std::string_view)>& out) {
  // Node by node: a cache of tens of thousands of nodes is never one tree or
  // one string. The small usage record is dumped as a tree and nested: inside
  // a dumped value line breaks only stand between tokens (strings escape
  // theirs), so indenting after each one nests it exactly.
  auto nested = [&](const OrderedJson& v, std::string_view indent) {
    std::string text = jsonDump(v);
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
      out(std::string_view(text).substr(from, nl + 1 - from));
      out(indent);
    }
    out(std::string_view(text).substr(from));
  };
  out("{\n  \"name\": ");
  out(jsonDump(OrderedJson(c.Name)));
  out(",\n  \"updated\": ");
  out(std::to_string(c.Updated));
  out(",\n  \"nodes\": ");
  if (c.Nodes.empty()) {
    out("null");
  } else {
    out("[\n");
    std::string entry;
    for (size_t i = 0; i < c.Nodes.size(); ++i) {
      entry = "    ";
      encodeNodeTo(c.Nodes[i], entry);
      entry += i + 1 < c.Nodes.size() ? ",\n" : "\n";
      out(entry);
    }
    out("  ]");
  }
  if (c.Userinfo) {
    out(",\n  \"userinfo\": ");
    nested(subUserinfoJson(*c.Userinfo), "  ");
  }
  if (!c.Format.empty()) {
    out(",\n  \"format\": ");
    out(jsonDump(OrderedJson(c.Format)));
  }
  if (!c.Skipped.empty()) {
    // A std::map: the reasons in byte order.
    OrderedJson skipped = OrderedJson::object();
    for (const auto& [reason, count] : c.Skipped) skipped[reason] = count;
    out(",\n  \"skipped\": ");
    nested(skipped, "  ");
  }
  if (c.Ignored != 0) {
    out(",\n  \"ignored\": ");
    out(std::to_string(c.Ignored));
  }
  out("\n}");
}

namespace {

// Decodes the text of `source` over `c`; a malformed document changes
// nothing. A value that cannot be held (1e400, a lone surrogate escape, a
// byte that is not UTF-8) reaches the handler mended, so it costs its own
// field, not the file.
bool decodeOver(std::streambuf& source, SubCache& c) {
  SubCache next = c;
  CacheSax sax(next);
  if (!jsonSaxRead(source, sax)) return false;
  // Not shrunk to its size: the unused part of the list's last growth was
  // never written and costs no memory, while a shrunk copy would hold the
  // list twice for a moment (5 MB more at the peak of sub update).
  c = std::move(next);
  return true;
}

}  // namespace

void decodeSubCache(std::string_view text, SubCache& c) {
  ViewBuf view(text);
  decodeOver(view, c);
}

SubCache LoadSubCacheFrom(System& sys, const std::string& dir, const std::string& name) {
  SubCache c;
  c.Name = name;
  // Streamed from the file: a cache of tens of thousands of nodes is not
  // held as text besides its records.
  if (int fd = sys.openRead(cachePathIn(dir, name), false); fd >= 0) {
    auto file = std::make_unique<FdBuf>(fd);
    decodeOver(*file, c);
  }
  return c;
}

Result<SubCache> LoadSubCacheChecked(System& sys, const std::string& name) {
  SubCache c;
  c.Name = name;
  std::string path = cachePath(name);
  int fd = sys.openRead(path, false);
  if (fd < 0) {
    if (!sys.fileExists(path)) return c;
    return err("unreadable: cannot be opened");
  }
  auto file = std::make_unique<FdBuf>(fd);
  if (!decodeOver(*file, c)) return err("unreadable: not a cache file");
  return c;
}

SubCache LoadSubCache(System& sys, const std::string& name) {
  return LoadSubCacheFrom(sys, paths::kSubsDir, name);
}

Status SaveSubCacheTo(System& sys, const std::string& dir, const SubCache& c) {
  // The name is part of the path: one that could leave the directory is
  // never written.
  if (auto ok = checkSubName(c.Name); !ok) return wrap("subscription " + quote(c.Name) + ": ", ok.error());
  if (auto st = sys.mkdirAll(dir); !st) return st;
  return sys.writeFileAtomicWith(cachePathIn(dir, c.Name), 0644, [&](int fd) {
    // Written through a fixed buffer; the first failed write ends it.
    std::string buf;
    int error = 0;
    auto flush = [&] {
      if (error == 0 && !buf.empty()) error = writeAll(fd, buf);
      buf.clear();
    };
    encodeSubCacheTo(c, [&](std::string_view piece) {
      buf += piece;
      if (buf.size() >= 65536) flush();
    });
    flush();
    return error;
  });
}

Status SaveSubCache(System& sys, const SubCache& c) { return SaveSubCacheTo(sys, paths::kSubsDir, c); }

void loadCacheNodesInto(System& sys, Model& m, const std::string& dir) {
  // Every cache is read before the nodes are moved into the Model, whose
  // vector then grows once, by exactly their number: grown cache by cache
  // it was copied ten times at 50,000 nodes, and on musl, which maps every
  // allocation above 128 KiB afresh, each copy faulted in fresh pages (a
  // quarter of gen's page faults).
  std::vector<SubCache> caches;
  caches.reserve(m.Subscriptions.size());
  size_t count = m.Nodes.size();
  for (const auto& sub : m.Subscriptions) {
    caches.push_back(LoadSubCacheFrom(sys, dir, sub.Name));
    count += caches.back().Nodes.size();
  }
  m.Nodes.reserve(count);
  for (size_t k = 0; k < caches.size(); ++k) {
    for (auto& e : caches[k].Nodes) {
      Node n;
      n.Name = std::move(e.Name);
      n.Enabled = !e.Stale;
      n.URI = std::move(e.URI);
      n.FromSub = m.Subscriptions[k].Name;
      n.Fingerprint = std::move(e.Fingerprint);
      n.Stale = e.Stale;
      m.Nodes.push_back(std::move(n));
    }
    std::vector<CachedNode>().swap(caches[k].Nodes);
  }
}

void loadCacheNodesInto(System& sys, Model& m) { loadCacheNodesInto(sys, m, paths::kSubsDir); }

Result<Model> ReadModelWithNodes(System& sys) {
  auto m = ReadUCI(sys);
  if (!m) return m;
  loadCacheNodesInto(sys, *m);
  return m;
}

}  // namespace tovrask
