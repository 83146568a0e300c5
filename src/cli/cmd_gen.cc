// Handlers of "gen" and "test": render the configuration document, and have
// xray validate it.
#include <optional>

#include "apply/config_files.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "generator/generator.h"
#include "model/uci.h"
#include "platform/files.h"
#include "platform/text.h"
#include "subscription/cache.h"

namespace tovrask {

namespace {

struct GenOptions {
  std::optional<std::string> links;
  std::optional<std::string> out;
};

// One left-to-right scan over both options, so that a value is never taken
// for an option ("--out --links F" writes to a file named "--links"). An
// option that is the last argument has no value and no effect; a later
// occurrence overrides an earlier one; anything else is ignored.
GenOptions scanGenOptions(const Args& args) {
  GenOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string>* slot = nullptr;
    if (args[i] == "--out") slot = &o.out;
    if (args[i] == "--links") slot = &o.links;
    if (slot && i + 1 < args.size()) {
      *slot = args[i + 1];
      ++i;
    }
  }
  return o;
}

// The process ends right after gen: freeing a Model of many thousand nodes
// takes longer than writing the document, so it is handed to the exit
// instead. The pointer keeps it reachable for leak checkers.
const GenDocument* documentLeftToExit = nullptr;

void leaveToExit(GenDocument&& doc) { documentLeftToExit = new GenDocument(std::move(doc)); }

// ReadUCI, the cached subscription nodes, and the document as it is
// written: gen never holds the whole document as a tree.
Result<GenDocument> generateDocument(System& sys) {
  auto m = ReadModelWithNodes(sys);
  if (!m) return std::unexpected(m.error());
  return BuildDocument(std::move(*m));
}

// As writeJSON: the directory is created, the file replaced atomically.
Status writeDocument(System& sys, const std::string& path, const GenDocument& doc) {
  if (auto st = sys.mkdirAll(dirName(path)); !st) return st;
  return sys.writeFileAtomicWith(path, 0644, [&](int fd) { return doc.writeFd(fd); });
}

}  // namespace

int cmdGen(const Args& args) {
  GenOptions opt = scanGenOptions(args);
  RealSystem sys;
  Result<GenDocument> doc = std::unexpected(Error{});
  if (opt.links) {
    auto text = sys.readFile(*opt.links);
    if (!text) return fail(text.error());
    doc = BuildDocumentFromLinks(split(*text, "\n"));
  } else {
    doc = generateDocument(sys);
  }
  if (!doc) return fail(doc.error());
  warn(doc->warnings());
  int status = 0;
  if (opt.out) {
    status = errWrap(writeDocument(sys, *opt.out, *doc));
  } else {
    // Standard output may be a closed pipe; like every other print, a
    // failed write is not reported.
    (void)doc->writeFd(1, "\n");
  }
  leaveToExit(std::move(*doc));
  return status;
}

int cmdTest(const Args&) {
  RealSystem sys;
  auto built = GenerateConfig(sys);
  if (!built) return fail(built.error());
  warn(built->warnings);
  if (auto st = TestConfig(sys, built->doc); !st) return fail(st.error());
  writeStderr("OK\n");
  return 0;
}

}  // namespace tovrask
