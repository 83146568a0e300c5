// Writing, verifying and loading the ruleset; removing the table.
#include "firewall/nft.h"

#include "firewall/table.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tovrask {

Status applyNft(const Model& m) {
  std::string rules = RenderNft(m);
  if (auto s = mkdirAll(paths::kNftDir); !s) return s;
  // The file must only ever hold a ruleset the kernel accepted: the next
  // snapshot takes it for the live table. It is written under its own name
  // so that nft's messages point at it, and put back when nft refuses it.
  auto before = readStateFile(paths::kNftScript);
  if (auto s = writeFileAtomic(paths::kNftScript, rules, 0644); !s) return s;
  auto restore = [&] {
    if (before) {
      (void)writeFileAtomic(paths::kNftScript, *before, 0644);
    } else {
      (void)removeFile(paths::kNftScript);
    }
  };
  RunResult check = runCombined({"nft", "-c", "-f", paths::kNftScript});
  if (!check.ok()) {
    restore();
    return err("nft -c failed: " + check.failure + "\n" + check.output);
  }
  RunResult load = runCombined({"nft", "-f", paths::kNftScript});
  if (!load.ok()) {
    restore();
    return err("nft -f failed: " + load.failure + "\n" + load.output);
  }
  return {};
}

void apDeleteTable() { (void)runWait({"nft", "delete", "table", kNftFamily, kNftTable}); }

}  // namespace tovrask
