// Writing, verifying and loading the ruleset; removing the table.
#include "firewall/nft.h"

#include "firewall/table.h"
#include "model/device_classes.h"
#include "platform/paths.h"

namespace tovrask {

Status applyNft(System& sys, const Model& m) {
  // Without its device lines the ruleset would send a device's traffic to
  // the main listener, past the rules that name the device.
  if (auto plan = genDevicePlan(m); !plan) return std::unexpected(plan.error());
  std::string rules = RenderNft(sys, m);
  if (auto s = sys.mkdirAll(paths::kNftDir); !s) return s;
  // The file must only ever hold a ruleset the kernel accepted: the next
  // snapshot takes it for the live table. It is written under its own name
  // so that nft's messages point at it, and put back when nft refuses it.
  auto before = sys.readStateFile(paths::kNftScript);
  if (auto s = sys.writeFileAtomic(paths::kNftScript, rules, 0644); !s) return s;
  auto restore = [&] {
    if (before) {
      (void)sys.writeFileAtomic(paths::kNftScript, *before, 0644);
    } else {
      (void)sys.removeFile(paths::kNftScript);
    }
  };
  RunResult check = sys.runCombined({"nft", "-c", "-f", paths::kNftScript});
  if (!check.ok()) {
    restore();
    return std::unexpected(check.error("nft -c failed"));
  }
  RunResult load = sys.runCombined({"nft", "-f", paths::kNftScript});
  if (!load.ok()) {
    restore();
    return std::unexpected(load.error("nft -f failed"));
  }
  return {};
}

void apDeleteTable(System& sys) { (void)sys.runWait({"nft", "delete", "table", kNftFamily, kNftTable}); }

}  // namespace tovrask
