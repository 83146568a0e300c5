// Writing, verifying and loading the ruleset; removing the table.
#include "firewall/nft.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tovrask {

Status applyNft(const Model& m) {
  std::string rules = RenderNft(m);
  if (auto s = mkdirAll(paths::kNftDir); !s) return s;
  // Written in place: the file is ours alone, and a rejected script stays
  // there for inspection.
  if (auto s = writeFile(paths::kNftScript, rules, 0644); !s) return s;
  RunResult check = runCombined({"nft", "-c", "-f", paths::kNftScript});
  if (!check.ok()) return err("nft -c failed: " + check.failure + "\n" + check.output);
  RunResult load = runCombined({"nft", "-f", paths::kNftScript});
  if (!load.ok()) return err("nft -f failed: " + load.failure + "\n" + load.output);
  return {};
}

void apDeleteTable() { (void)runWait({"nft", "delete", "table", "inet", "kelmor"}); }

}  // namespace tovrask
