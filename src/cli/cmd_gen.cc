// Handlers of "gen" and "test": render the configuration document, and have
// xray validate it.
#include <optional>

#include "apply/config_files.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "generator/generator.h"
#include "platform/files.h"
#include "platform/text.h"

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

// The process ends right after gen: freeing a document of many thousand
// nodes takes longer than writing it, so it is handed to the exit instead.
// The pointer keeps it reachable for leak checkers.
const Json* documentLeftToExit = nullptr;

void leaveToExit(Json&& doc) { documentLeftToExit = new Json(std::move(doc)); }

}  // namespace

int cmdGen(const Args& args) {
  GenOptions opt = scanGenOptions(args);
  Result<Json> doc;
  if (opt.links) {
    auto text = readFile(*opt.links);
    if (!text) return fail(text.error());
    doc = BuildConfigFromLinks(split(*text, "\n"));
  } else {
    doc = GenerateConfig();
  }
  if (!doc) return fail(doc.error());
  int status = 0;
  if (opt.out) {
    status = errWrap(writeJSON(*opt.out, *doc));
  } else {
    // Standard output may be a closed pipe; like every other print, a
    // failed write is not reported.
    (void)jsonWriteFd(1, *doc, JsonStyle::Indented, "\n");
  }
  leaveToExit(std::move(*doc));
  return status;
}

int cmdTest(const Args&) {
  auto doc = GenerateConfig();
  if (!doc) return fail(doc.error());
  if (auto st = TestConfig(*doc); !st) return fail(st.error());
  writeStderr("OK\n");
  return 0;
}

}  // namespace tovrask
