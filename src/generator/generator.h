// Entry points of the config generator.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tovrask {

struct builder;

// Nodes that a document leaves out, one line each, as
// `node "NAME": REASON; left out` (the command adds "warning: "): a member
// of a group or chain layer whose link does not parse, whose outbound the
// core would refuse (a removed transport, TLS without checks), or that
// cannot dial through the hop before it. The document is still whole.
using GenWarnings = std::vector<std::string>;

struct GenConfig {
  Json doc;
  GenWarnings warnings;
};

// What makes a Model impossible to generate without guessing: a rule that
// could not be read (Rule::Invalid), a target, hop or egress that names
// nothing (genCheckTargets), two listeners on one port (genCheckPorts).
// Every build refuses such a Model; apply asks first, before it writes
// anything.
Status CheckModel(const Model& m);

// The document for a Model, with the statistics API.
Result<GenConfig> BuildConfig(const Model& m);
Result<GenConfig> buildConfigInternal(const Model& m, bool withAPI);

// The document for bare share-link lines (one group "main", no API).
Result<GenConfig> BuildConfigFromLinks(const std::vector<std::string>& links);

// The same document, written as it is built: the small sections as a tree,
// each share link's outbound kept once as text and every use of it as a
// reference, and the user rules generated while they are written. A large
// configuration is never held as one tree (a third of the memory on
// bench/gen). The text is exactly jsonDump of BuildConfig's tree.
class GenDocument {
 public:
  GenDocument(GenDocument&&) noexcept;
  GenDocument& operator=(GenDocument&&) noexcept;
  ~GenDocument();

  // As jsonWriteFd: the errno of the first failed write, or 0.
  int writeFd(int fd, std::string_view trailer = {}) const;
  std::string text() const;
  // The nodes it leaves out, as BuildConfig's.
  const GenWarnings& warnings() const;

 private:
  friend Result<GenDocument> buildDocumentInternal(Model m, bool withAPI);
  GenDocument(std::unique_ptr<Model> m, bool withAPI);
  std::vector<JsonSplice> splices() const;

  std::unique_ptr<Model> m_;  // on the heap: the builder refers to it
  std::unique_ptr<builder> b_;
  bool withAPI_;
  Json layout_;  // every section; nulls where the outbounds and rules go
};

Result<GenDocument> BuildDocument(Model m);
Result<GenDocument> buildDocumentInternal(Model m, bool withAPI);
Result<GenDocument> BuildDocumentFromLinks(const std::vector<std::string>& links);

}  // namespace tovrask
