// The exclusive lock that serialises commands changing system state (apply,
// confirm, rollback, reconcile, and the rollback timer through rollback).
#pragma once

#include "platform/error.h"

namespace tovrask {

// Holds flock(LOCK_EX) on /var/run/xray/lock until destroyed. The descriptor
// is close-on-exec: programs we start (the rollback timer among them) never
// hold the lock.
class StateLock {
 public:
  // Waits until the lock is free; fails only when the lock file cannot be
  // opened.
  static Result<StateLock> acquire();

  StateLock(StateLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StateLock& operator=(StateLock&&) = delete;
  StateLock(const StateLock&) = delete;
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tovrask
