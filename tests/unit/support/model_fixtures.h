// Small Model records for the generator tests.
#pragma once

#include <string>
#include <utility>

#include "model/model.h"

namespace tovrask::fixtures {

// Two share links that always parse, and one that never does.
inline const char* kLinkA = "ss://aes-128-gcm:pw@10.0.0.1:8388";
inline const char* kLinkB = "ss://aes-128-gcm:pw@10.0.0.2:8388";
inline const char* kBad = "bogus://x";

inline Node node(std::string name, std::string uri = kLinkA, std::string fromSub = "",
                 bool enabled = true, bool stale = false) {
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

}  // namespace tovrask::fixtures
