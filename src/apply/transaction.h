// The apply transaction: snapshot, switch (xray config, ruleset, policy
// routing), confirmation window with a detached rollback timer, rollback and
// the idempotent re-apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "generator/generator.h"
#include "model/model.h"
#include "platform/error.h"
#include "platform/system.h"

namespace tovrask {

// What was active before the latest apply; /etc/xray/snapshot/route.json.
struct apRouteSnapshot {
  uint32_t Mark = 0;
  uint32_t Table = 0;
  bool NftPresent = false;    // the table existed and last-good.nft was saved
  bool RoutePresent = false;  // the IPv4 policy rule for Mark existed

  bool operator==(const apRouteSnapshot&) const = default;
};

// confirmTimeout > 0 leaves a pending-apply file and arms the rollback timer.
// The nodes the document left out are added to `warnings` when given, also
// when a later step fails.
Status Apply(System& sys, int64_t confirmTimeout, GenWarnings* warnings = nullptr);
Status Confirm(System& sys);
// With `armedDeadline` (the rollback timer's form) it acts only while the
// pending apply on file is the one due at that deadline: a window that was
// confirmed, or replaced by a later apply, is left alone. Settings that
// could not be put back are said in `warnings`, when given.
Status Rollback(System& sys, std::optional<int64_t> armedDeadline = std::nullopt,
                GenWarnings* warnings = nullptr);
Status Reconcile(System& sys, GenWarnings* warnings = nullptr);

// Removes table, policy routing and kelmor.nft; never fails.
Status apTeardown(System& sys, const Model& m);
// Records the state before an apply; reports nothing.
void apSnapshot(System& sys, const Model& m);
apRouteSnapshot apReadRouteSnap(System& sys);
// Starts the detached timer that rolls back after `seconds` the apply due at
// `deadline`, unless it was confirmed or replaced.
void apArmAutoRollback(System& sys, int64_t seconds, int64_t deadline);
Status applyRouting(System& sys, const Model& m);
// Refuses a firewall mark or routing table whose policy routing would take
// over the router's own traffic or tables.
Status apCheckRoutingIds(uint32_t mark, uint32_t table);

// Pure pieces, kept apart for tests.

// Compact JSON, keys in field order: {"mark":..,"table":..,"nft_present":..,"route_present":..}.
std::string apRouteSnapJSON(const apRouteSnapshot& s);
// Fills what the text holds; unreadable text or fields leave zero values.
apRouteSnapshot apParseRouteSnap(std::string_view text);
// now + seconds, saturated at the 64-bit limits.
int64_t apDeadline(int64_t seconds, int64_t now);
// The sh script of the rollback timer for the executable `self`.
std::string apTimerScript(int64_t seconds, int64_t deadline, const std::string& self);
// `path` as one sh word that the shell takes literally.
std::string apShellQuote(const std::string& path);

}  // namespace tovrask
