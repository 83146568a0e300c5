// A bounded walk over a YAML document's root mapping with libyaml's event
// API: the values of the root keys a reader asks for are read one element
// at a time as small trees, everything else is skipped event by event. A
// Clash profile of 8 MiB is mostly rules and groups that are never held.
//
// Bounds: nesting deeper than 32 levels ends the walk; an element of more
// than 4096 nodes is handed out as too large. libyaml's event API never
// expands an alias; the walk does, from the anchors it has seen (anchored
// nodes of up to 4096 nodes and 1 MiB in all are kept), within 1024 nodes
// and 64 KiB per element, so that an alias bomb costs that much and no more.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tovrask {

// A node of an element: a scalar as its text (every scalar is text; readers
// convert per field), a mapping as alternating keys and values, a sequence.
struct YNode {
  enum class Kind : uint8_t { Scalar, Map, Seq };
  Kind kind = Kind::Scalar;
  bool plain = false;  // an unquoted scalar, which may stand for null
  std::string text;
  std::vector<YNode> items;

  bool isNull() const;
  bool isMap() const { return kind == Kind::Map; }
  bool isSeq() const { return kind == Kind::Seq; }
  // The value of `key` in a mapping, its merge keys ("<<") after its own;
  // nullptr when absent, null, or this is not a mapping.
  const YNode* get(std::string_view key) const;
};

// One element as the walk read it.
struct YamlElement {
  enum class State : uint8_t { Ok, Alias, TooLarge };
  State state = State::Ok;  // Alias: an alias it holds could not be expanded
  YNode node;
};

class YamlVisitor {
 public:
  enum class Read : uint8_t { Skip, Elements, Keys };
  // How the value of the root key `key` is read: skipped, its sequence
  // handed out element by element (null: none; another kind is an error),
  // or the keys of its mapping handed out.
  virtual Read rootKey(std::string_view key) = 0;
  virtual void element(std::string_view key, YamlElement&& e) = 0;
  virtual void mapKey(std::string_view key, std::string_view name) = 0;

 protected:
  ~YamlVisitor() = default;
};

inline constexpr int kYamlMaxDepth = 32;

// Walks the first document of `text`, whose root must be a mapping. Errors:
// "yaml: PROBLEM at line N (CONTEXT at line M)", "yaml: PROBLEM at byte N"
// (text that is not UTF-8), "yaml: nested deeper than 32 levels", "yaml:
// the document is not a mapping", "yaml: \"KEY\" is not a list".
Status yamlWalk(std::string_view text, YamlVisitor& v);

}  // namespace tovrask
