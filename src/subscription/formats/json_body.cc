// JSON bodies, read with the library's event (SAX) reader: one entry is
// built as a tree at a time and handed to its format's reader, so a body of
// 8 MiB never becomes one tree (several times its size in memory).
//
// The format is told by the root: an array of whole configurations is core
// JSON; an object's "servers" is SIP008, its "outbounds" sing-box (elements
// with "type") or one core configuration (elements with "protocol"), its
// "proxies" a Clash profile written as JSON.

#include <array>
#include <vector>

#include "platform/text.h"
#include "subscription/formats/formats.h"

namespace tovrask {

std::string jsonText(const Json& o, std::string_view key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  if (it == o.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  return "";
}

const Json* jsonObject(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_object() ? &*it : nullptr;
}

const Json& jsonObjectOrEmpty(const Json& o, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = jsonObject(o, key);
  return v ? *v : kEmpty;
}

bool jsonTrue(const Json& o, std::string_view key) { return truthText(jsonText(o, key)); }

std::vector<std::string> jsonStrings(const Json& o, std::string_view key) {
  std::vector<std::string> out;
  if (!o.is_object()) return out;
  auto it = o.find(key);
  if (it == o.end()) return out;
  if (it->is_string()) out.push_back(it->get<std::string>());
  if (it->is_array()) {
    for (const Json& v : *it) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

namespace {

// Entries nest a dozen levels at most; an element of more values than this
// is not a proxy entry.
constexpr size_t kMaxDepth = 64;
constexpr size_t kEntryValues = 4096;

enum class List : uint8_t { None, Servers, Outbounds, Endpoints, Proxies, Configs };

List listOf(std::string_view key) {
  if (key == "servers") return List::Servers;
  if (key == "outbounds") return List::Outbounds;
  if (key == "endpoints") return List::Endpoints;
  if (key == "proxies") return List::Proxies;
  return List::None;
}

class EntryWalk final : public nlohmann::json_sax<Json> {
 public:
  explicit EntryWalk(SubBody& out) : out_(out) {}

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(std::move(v)); }
  bool binary(binary_t&) override { return scalar(nullptr); }

  bool key(string_t& k) override {
    if (depth_ == 1 && !rootArray_) rootKey_ = k;
    if (building()) {
      // A configuration's own keys: only its name and outbounds are read.
      skipValue_ = list_ == List::Configs && depth_ == entryDepth_ && k != "remarks" && k != "outbounds";
      key_ = std::move(k);
    }
    return true;
  }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string what = e.what();
    size_t bracket = what.find("] ");
    error_ = "JSON: " + (bracket == std::string::npos ? what : what.substr(bracket + 2));
    return false;
  }

  Status finish() {
    if (!error_.empty()) return err(error_);
    if (!sawList_) return err("JSON: no servers, outbounds or proxies of a subscription");
    if (!rootArray_ && !collected_.empty()) {
      Json config = Json::object();
      config["remarks"] = remarks_;
      config["outbounds"] = std::move(collected_);
      coreJsonConfig(config, out_);
    }
    if (out_.format == kFormatSip008)
      sip008Usage(used_.is_null() ? nullptr : &used_, remaining_.is_null() ? nullptr : &remaining_, out_);
    return {};
  }

 private:
  bool building() const { return !stack_.empty(); }

  // A scalar here is an entry of its own.
  bool atEntry() const { return list_ != List::None && !building() && depth_ == listDepth_; }

  bool scalar(Json v) {
    if (skipping_ > 0) return true;
    if (building()) return add(std::move(v));
    if (atEntry()) {
      deliver(std::move(v), false);
      return true;
    }
    if (depth_ == 1 && !rootArray_) {
      if (rootKey_ == "bytes_used") used_ = std::move(v);
      if (rootKey_ == "bytes_remaining") remaining_ = std::move(v);
      if (rootKey_ == "remarks" && v.is_string()) remarks_ = v.get<std::string>();
    }
    return true;
  }

  bool open(bool array) {
    size_t parent = depth_;
    if (++depth_ > kMaxDepth) {
      error_ = "JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (parent == 0) {
      rootArray_ = array;
      if (array) startList(List::Configs);
      return true;
    }
    if (building()) {
      Json* slot = nullptr;
      if (skipValue_ && parent == entryDepth_) {
        skipValue_ = false;
      } else {
        slot = place(array ? Json::array() : Json::object());
      }
      if (slot) {
        stack_.push_back(slot);
      } else {
        skipping_ = 1;
      }
      return true;
    }
    if (list_ != List::None && parent == listDepth_) {
      entry_ = array ? Json::array() : Json::object();
      values_ = 1;
      tooLarge_ = false;
      entryDepth_ = depth_;
      stack_.push_back(&entry_);
      return true;
    }
    if (parent == 1 && !rootArray_ && array && listOf(rootKey_) != List::None) {
      startList(listOf(rootKey_));
      return true;
    }
    skipping_ = 1;
    return true;
  }

  bool close() {
    size_t closed = depth_--;
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (building()) {
      stack_.pop_back();
      if (!building()) deliver(std::move(entry_), tooLarge_);
      return true;
    }
    if (closed == listDepth_) list_ = List::None;
    return true;
  }

  void startList(List l) {
    list_ = l;
    listDepth_ = depth_;  // entries are the values directly inside
    sawList_ = true;
    if (!out_.format.empty()) return;
    if (l == List::Configs) out_.format = kFormatCoreJson;
    if (l == List::Servers) out_.format = kFormatSip008;
    if (l == List::Proxies) out_.format = kFormatClash;
    // "outbounds" and "endpoints": told by the first element.
  }

  // The slot of a new value in the container being built; null once the
  // entry has too many values.
  Json* place(Json v) {
    if (tooLarge_ || ++values_ > kEntryValues) {
      tooLarge_ = true;
      return nullptr;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  bool add(Json v) {
    if (skipValue_ && depth_ == entryDepth_) {
      skipValue_ = false;
      return true;
    }
    place(std::move(v));
    return true;
  }

  void deliver(Json entry, bool tooLarge) {
    if (tooLarge) {
      out_.skip("unparsable link");
      return;
    }
    switch (list_) {
      case List::Configs:
        if (entry.is_object()) {
          coreJsonConfig(entry, out_);
        } else {
          out_.skip("unparsable link");
        }
        break;
      case List::Servers:
        sip008Server(entry, out_);
        break;
      case List::Proxies:
        clashEntry(yamlFromJson(entry), out_);
        break;
      case List::Endpoints:
        if (out_.format.empty()) out_.format = kFormatSingBox;
        singBoxEntry(entry, true, out_);
        break;
      case List::Outbounds:
        if (entry.is_object() && entry.contains("protocol") && !entry.contains("type")) {
          if (out_.format.empty()) out_.format = kFormatCoreJson;
          collected_.push_back(std::move(entry));
        } else {
          if (out_.format.empty()) out_.format = kFormatSingBox;
          singBoxEntry(entry, false, out_);
        }
        break;
      case List::None:
        break;
    }
  }

  SubBody& out_;
  size_t depth_ = 0;
  bool rootArray_ = false;
  std::string rootKey_;
  List list_ = List::None;
  size_t listDepth_ = 0;
  bool sawList_ = false;

  Json entry_;
  std::vector<Json*> stack_;
  std::string key_;
  size_t entryDepth_ = 0;
  size_t values_ = 0;
  bool tooLarge_ = false;
  bool skipValue_ = false;
  size_t skipping_ = 0;

  Json used_, remaining_;
  std::string remarks_;
  Json collected_ = Json::array();
  std::string error_;
};

}  // namespace

Status readJsonBody(std::string_view text, SubBody& out) {
  EntryWalk walk(out);
  bool ok = Json::sax_parse(text.begin(), text.end(), &walk, nlohmann::json::input_format_t::json, true);
  if (!ok) {
    if (auto st = walk.finish(); !st) return st;
    return err("JSON: unreadable");
  }
  return walk.finish();
}

}  // namespace tovrask
