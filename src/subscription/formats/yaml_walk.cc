#include "subscription/formats/yaml_walk.h"

#include <yaml.h>

#include <map>
#include <memory>
#include <new>
#include <optional>

#include "platform/text.h"

namespace tovrask {

namespace {

constexpr size_t kElementNodes = 4096;
constexpr size_t kAliasNodes = 1024;
constexpr size_t kAliasBytes = 64 * 1024;
constexpr size_t kStoreNodes = 4096;
constexpr size_t kStoreBytes = 1024 * 1024;

bool nullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Nodes and bytes of a tree.
void measure(const YNode& n, size_t& nodes, size_t& bytes) {
  ++nodes;
  bytes += n.text.size();
  for (const YNode& c : n.items) measure(c, nodes, bytes);
}

// One event, freed when it goes.
struct Event {
  yaml_event_t e{};
  bool live = false;
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&e);
    live = false;
  }
  yaml_event_type_t type() const { return e.type; }
  const char* anchor() const {
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        return reinterpret_cast<const char*>(e.data.scalar.anchor);
      case YAML_MAPPING_START_EVENT:
        return reinterpret_cast<const char*>(e.data.mapping_start.anchor);
      case YAML_SEQUENCE_START_EVENT:
        return reinterpret_cast<const char*>(e.data.sequence_start.anchor);
      default:
        return nullptr;
    }
  }
  std::string_view scalar() const {
    return {reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length};
  }
  bool plain() const { return e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE; }
};

// What one element may still take.
struct Budget {
  size_t nodes = kElementNodes;
  size_t aliasNodes = kAliasNodes;
  size_t aliasBytes = kAliasBytes;
  bool aliasFailed = false;
  bool tooLarge = false;
};

class Walker {
 public:
  explicit Walker(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Walker() { yaml_parser_delete(&parser_); }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  Status run(YamlVisitor& v) {
    Event ev;
    if (auto st = next(ev); !st) return st;  // stream start
    if (auto st = next(ev); !st) return st;
    if (ev.type() != YAML_DOCUMENT_START_EVENT) return err("yaml: the document is not a mapping");
    if (auto st = next(ev); !st) return st;
    if (ev.type() != YAML_MAPPING_START_EVENT) return err("yaml: the document is not a mapping");
    for (;;) {
      Event key;
      if (auto st = next(key); !st) return st;
      if (key.type() == YAML_MAPPING_END_EVENT) break;
      std::optional<std::string> name;
      if (key.type() == YAML_SCALAR_EVENT) {
        name = std::string(key.scalar());
        if (auto st = skip(key, 2); !st) return st;  // records an anchored key
      } else if (auto st = skip(key, 2); !st) {
        return st;
      }
      Event value;
      if (auto st = next(value); !st) return st;
      YamlVisitor::Read how = name ? v.rootKey(*name) : YamlVisitor::Read::Skip;
      Status st;
      if (how == YamlVisitor::Read::Elements) {
        st = elements(value, *name, v);
      } else if (how == YamlVisitor::Read::Keys && value.type() == YAML_MAPPING_START_EVENT) {
        st = keys(value, *name, v);
      } else {
        st = skip(value, 2);
      }
      if (!st) return st;
    }
    // Later documents and whatever follows are not read.
    return {};
  }

 private:
  Status next(Event& ev) {
    ev.reset();
    if (!yaml_parser_parse(&parser_, &ev.e)) return failure();
    ev.live = true;
    return {};
  }

  Status failure() {
    if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    std::string problem = parser_.problem ? parser_.problem : "unreadable";
    if (parser_.error == YAML_READER_ERROR) {
      return err("yaml: " + problem + " at byte " + std::to_string(parser_.problem_offset));
    }
    std::string where = " at line " + std::to_string(parser_.problem_mark.line + 1);
    if (parser_.context) {
      where += std::string(" (") + parser_.context + " at line " +
               std::to_string(parser_.context_mark.line + 1) + ")";
    }
    return err("yaml: " + problem + where);
  }

  static Status tooDeep() {
    return err("yaml: nested deeper than " + std::to_string(kYamlMaxDepth) + " levels");
  }

  Status elements(Event& value, const std::string& key, YamlVisitor& v) {
    if (value.type() == YAML_SCALAR_EVENT && value.plain() && nullText(value.scalar())) return {};
    if (value.type() == YAML_ALIAS_EVENT) {
      v.element(key, YamlElement{YamlElement::State::Alias, {}});
      return {};
    }
    if (value.type() != YAML_SEQUENCE_START_EVENT) return err("yaml: " + quote(key) + " is not a list");
    // An anchored list whose elements are read one at a time is not kept.
    if (const char* a = value.anchor()) anchors_[a] = nullptr;
    for (;;) {
      Event ev;
      if (auto st = next(ev); !st) return st;
      if (ev.type() == YAML_SEQUENCE_END_EVENT) return {};
      Budget b;
      YamlElement e;
      if (auto st = build(ev, e.node, b, 3); !st) return st;
      e.state = b.tooLarge      ? YamlElement::State::TooLarge
                : b.aliasFailed ? YamlElement::State::Alias
                                : YamlElement::State::Ok;
      v.element(key, std::move(e));
    }
  }

  Status keys(Event&, const std::string& key, YamlVisitor& v) {
    for (;;) {
      Event k;
      if (auto st = next(k); !st) return st;
      if (k.type() == YAML_MAPPING_END_EVENT) return {};
      if (k.type() == YAML_SCALAR_EVENT) v.mapKey(key, k.scalar());
      if (auto st = skip(k, 3); !st) return st;
      Event val;
      if (auto st = next(val); !st) return st;
      if (auto st = skip(val, 3); !st) return st;
    }
  }

  // Consumes the node that starts with `ev` at `depth` (the depth it has if
  // it is a collection), keeping the anchored nodes in it (within the
  // store's budget) unless `keep` is false, and nothing else.
  Status skip(Event& ev, int depth, bool keep = true) {
    if (const char* a = ev.anchor(); a && keep) {
      if (storedNodes_ >= kStoreNodes) {
        anchors_[a] = nullptr;
        return skip(ev, depth, false);
      }
      Budget b;
      b.nodes = kStoreNodes - storedNodes_;
      YNode n;
      return build(ev, n, b, depth);  // build() stores it
    }
    auto t = ev.type();
    if (t != YAML_MAPPING_START_EVENT && t != YAML_SEQUENCE_START_EVENT) return {};
    if (depth > kYamlMaxDepth) return tooDeep();
    auto end = t == YAML_MAPPING_START_EVENT ? YAML_MAPPING_END_EVENT : YAML_SEQUENCE_END_EVENT;
    for (;;) {
      Event child;
      if (auto st = next(child); !st) return st;
      if (child.type() == end) return {};
      if (auto st = skip(child, depth + 1, keep); !st) return st;
    }
  }

  // Builds the node that starts with `ev` at `depth` into `out`. Past the
  // budget the rest is consumed but not kept (b.tooLarge).
  Status build(Event& ev, YNode& out, Budget& b, int depth) {
    if (b.nodes == 0) {
      b.tooLarge = true;
      if (const char* a = ev.anchor()) anchors_[a] = nullptr;
      return skip(ev, depth, false);
    }
    --b.nodes;
    std::string anchor = ev.anchor() ? ev.anchor() : "";
    switch (ev.type()) {
      case YAML_SCALAR_EVENT:
        out.kind = YNode::Kind::Scalar;
        out.plain = ev.plain();
        out.text = ev.scalar();
        break;
      case YAML_ALIAS_EVENT:
        expand(reinterpret_cast<const char*>(ev.e.data.alias.anchor), out, b);
        return {};
      case YAML_MAPPING_START_EVENT:
      case YAML_SEQUENCE_START_EVENT: {
        if (depth > kYamlMaxDepth) return tooDeep();
        bool map = ev.type() == YAML_MAPPING_START_EVENT;
        out.kind = map ? YNode::Kind::Map : YNode::Kind::Seq;
        auto end = map ? YAML_MAPPING_END_EVENT : YAML_SEQUENCE_END_EVENT;
        for (;;) {
          Event child;
          if (auto st = next(child); !st) return st;
          if (child.type() == end) break;
          YNode c;
          if (auto st = build(child, c, b, depth + 1); !st) return st;
          if (!b.tooLarge) out.items.push_back(std::move(c));
        }
        break;
      }
      default:
        break;
    }
    if (!anchor.empty()) store(anchor, out, b);
    return {};
  }

  void store(const std::string& anchor, const YNode& n, const Budget& b) {
    size_t nodes = 0, bytes = 0;
    measure(n, nodes, bytes);
    if (b.tooLarge || b.aliasFailed || storedNodes_ + nodes > kStoreNodes ||
        storedBytes_ + bytes > kStoreBytes) {
      anchors_[anchor] = nullptr;  // known, but not kept: its aliases fail
      return;
    }
    storedNodes_ += nodes;
    storedBytes_ += bytes;
    anchors_[anchor] = std::make_shared<const YNode>(n);
  }

  void expand(const char* anchor, YNode& out, Budget& b) {
    out = YNode{};
    out.plain = true;  // null, unless the alias is expanded
    auto it = anchors_.find(anchor ? anchor : "");
    if (it == anchors_.end() || !it->second) {
      b.aliasFailed = true;
      return;
    }
    size_t nodes = 0, bytes = 0;
    measure(*it->second, nodes, bytes);
    if (nodes > b.aliasNodes || bytes > b.aliasBytes || nodes > b.nodes + 1) {
      b.aliasFailed = true;
      return;
    }
    b.aliasNodes -= nodes;
    b.aliasBytes -= bytes;
    b.nodes -= nodes - 1;
    out = *it->second;
  }

  yaml_parser_t parser_{};
  std::map<std::string, std::shared_ptr<const YNode>> anchors_;
  size_t storedNodes_ = 0;
  size_t storedBytes_ = 0;
};

}  // namespace

bool YNode::isNull() const { return kind == Kind::Scalar && plain && nullText(text); }

const YNode* YNode::get(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    const YNode& k = items[i];
    if (k.kind == Kind::Scalar && k.text == key && !(k.plain && k.text == "<<")) {
      return items[i + 1].isNull() ? nullptr : &items[i + 1];
    }
  }
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    const YNode& k = items[i];
    if (k.kind != Kind::Scalar || !k.plain || k.text != "<<") continue;
    const YNode& src = items[i + 1];
    if (src.isMap()) {
      if (const YNode* v = src.get(key)) return v;
    } else if (src.isSeq()) {
      for (const YNode& m : src.items) {
        if (const YNode* v = m.get(key)) return v;
      }
    }
  }
  return nullptr;
}

Status yamlWalk(std::string_view text, YamlVisitor& v) {
  Walker w(text);
  return w.run(v);
}

}  // namespace tovrask
