// Handlers of the state-changing commands: apply, confirm, rollback, reconcile.
// Each holds the state lock for its whole run, so that two of them (or a
// rollback timer firing during an apply) never interleave their steps.
#include <charconv>
#include <optional>

#include "apply/lock.h"
#include "apply/transaction.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "platform/text.h"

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
  RealSystem sys;
  auto lock = StateLock::acquire(sys);
  if (!lock) return fail(lock.error());
  return errWrap(op(sys));
}

}  // namespace

int cmdApply(const Args& args) {
  int64_t confirmTimeout = 0;
  std::string value;
  if (optionValue(args, "--confirm", value)) confirmTimeout = confirmSeconds(value);
  return locked([&](System& sys) {
    GenWarnings warnings;
    auto st = Apply(sys, confirmTimeout, &warnings);
    warn(warnings);
    return st;
  });
}

int cmdConfirm(const Args&) { return locked(Confirm); }
// "rollback [--deadline T]": the timer's form names the window it armed.
int cmdRollback(const Args& args) {
  std::string value;
  std::optional<int64_t> deadline;
  if (optionValue(args, "--deadline", value)) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || end != value.data() + value.size()) {
      return fail(Error{"rollback: --deadline " + quote(value) + ": not a number"});
    }
    deadline = v;
  }
  return locked([&](System& sys) {
    GenWarnings warnings;
    auto st = Rollback(sys, deadline, &warnings);
    warn(warnings);
    return st;
  });
}
int cmdReconcile(const Args&) {
  return locked([](System& sys) {
    GenWarnings warnings;
    auto st = Reconcile(sys, &warnings);
    warn(warnings);
    return st;
  });
}

}  // namespace tovrask
