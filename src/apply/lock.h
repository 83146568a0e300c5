// The exclusive lock that serialises commands changing system state (apply,
// confirm, rollback, reconcile, and the rollback timer through rollback).
#pragma once

#include "platform/error.h"
#include "platform/system.h"

namespace tovrask {

// Holds flock(LOCK_EX) on /var/run/xray/lock until destroyed. The descriptor
// is close-on-exec: programs we start (the rollback timer among them) never
// hold the lock.
class StateLock {
 public:
  // Waits until the lock is free; fails only when the lock file cannot be
  // opened.
  static Result<StateLock> acquire(System& sys);

  StateLock(StateLock&& o) noexcept : sys_(o.sys_), token_(o.token_) { o.token_ = -1; }
  StateLock& operator=(StateLock&&) = delete;
  StateLock(const StateLock&) = delete;
  ~StateLock();

 private:
  StateLock(System& sys, int token) : sys_(&sys), token_(token) {}
  System* sys_;
  int token_;
};

}  // namespace tovrask
