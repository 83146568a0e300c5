// Small Model records for the generator tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.h"
#include "platform/json.h"

namespace tovrask::fixtures {

// Two share links that always parse, and one that never does.
inline const char* kLinkA = "ss://aes-128-gcm:pw@10.0.0.1:8388";
inline const char* kLinkB = "ss://aes-128-gcm:pw@10.0.0.2:8388";
inline const char* kBad = "bogus://x";

inline Node node(std::string name, std::string uri = kLinkA, std::string fromSub = "", bool enabled = true,
                 bool stale = false) {
  Node n;
  n.Name = std::move(name);
  n.URI = std::move(uri);
  n.FromSub = std::move(fromSub);
  n.Enabled = enabled;
  n.Stale = stale;
  return n;
}

inline Group manual(std::string name, StringList nodes, std::string strategy = "leastping") {
  Group g;
  g.Name = std::move(name);
  g.Source = "manual";
  g.Nodes = std::move(nodes);
  g.Strategy = std::move(strategy);
  return g;
}

// The "tag" of every object of a document list; a null list gives none.
inline std::vector<std::string> tags(const Json& list) {
  std::vector<std::string> out;
  if (list.is_null()) return out;
  for (const auto& o : list) out.push_back(o.value("tag", std::string("?")));
  return out;
}

// The object of a document list with that tag; a test failure when none has it.
inline const Json& byTag(const Json& list, const std::string& tag) {
  for (const auto& o : list) {
    if (o.value("tag", std::string()) == tag) return o;
  }
  static const Json none;
  ADD_FAILURE() << "no object tagged " << tag;
  return none;
}

// A rule of sources only.
inline Rule sourceRule(std::string name, int64_t order, StringList src, bool enabled = true) {
  Rule r;
  r.Name = std::move(name);
  r.Order = order;
  r.Src = std::move(src);
  r.Enabled = enabled;
  return r;
}

}  // namespace tovrask::fixtures
