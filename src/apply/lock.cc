/*
 * Acquiring creates the run directory before taking the lock; destruction releases it, unless a
 * move left the token at -1.
 */
#include "apply/lock.h"

#include "platform/paths.h"

namespace tovrask {

Result<StateLock> StateLock::acquire(System& sys) {
  if (auto st = sys.mkdirAll(paths::kVarRunDir); !st) return std::unexpected(st.error());
  auto token = sys.lockExclusive(paths::kLockFile);
  if (!token) return std::unexpected(token.error());
  return StateLock(sys, *token);
}

StateLock::~StateLock() {
  if (token_ >= 0) sys_->unlock(token_);
}

}  // namespace tovrask
