// Handlers of the state-changing commands: apply, confirm, rollback, reconcile.
// Each holds the state lock for its whole run, so that two of them (or a
// rollback timer firing during an apply) never interleave their steps.
#include <charconv>

#include "apply/lock.h"
#include "apply/transaction.h"
#include "cli/commands.h"
#include "cli/output.h"

namespace tovrask {

namespace {

// "--confirm N": a signed decimal integer, exactly (no blanks); 0 otherwise.
int64_t confirmSeconds(const std::string& s) {
  std::string_view t = s;
  if (t.starts_with('+') && t.size() > 1 && t[1] != '-') t.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

template <class F>
int locked(F&& op) {
  auto lock = StateLock::acquire();
  if (!lock) return fail(lock.error());
  return errWrap(op());
}

}  // namespace

int cmdApply(const Args& args) {
  int64_t confirmTimeout = 0;
  std::string value;
  if (optionValue(args, "--confirm", value)) confirmTimeout = confirmSeconds(value);
  return locked([&] { return Apply(confirmTimeout); });
}

int cmdConfirm(const Args&) { return locked(Confirm); }
int cmdRollback(const Args&) { return locked(Rollback); }
int cmdReconcile(const Args&) { return locked(Reconcile); }

}  // namespace tovrask
