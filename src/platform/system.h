// The one seam between the program and the system: programs, the state
// files, the lock and the clock. Apply, the reports and the subscription
// update reach the system only through a System; the command layer creates
// the real one, unit tests a RecordingSystem (system_recording.h), and the
// reports wrap either in a BudgetedSystem that bounds their total time.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace tovrask {

class System {
 public:
  virtual ~System() = default;

  // ---- programs (argument vectors only; see process.h) ----

  // Runs and waits for at most `timeoutSec` seconds.
  virtual RunResult run(const Argv& argv, Capture capture, int timeoutSec) = 0;
  // Starts a program in a new session without waiting for it.
  virtual Status startDetached(const Argv& argv) = 0;
  // Full path of a program on PATH, or empty.
  virtual std::string lookPath(const std::string& name) = 0;

  RunResult runWait(const Argv& argv, int timeoutSec = kProgramTimeout) {
    return run(argv, Capture::None, timeoutSec);
  }
  RunResult runOutput(const Argv& argv, int timeoutSec = kProgramTimeout) {
    return run(argv, Capture::Stdout, timeoutSec);
  }
  RunResult runCombined(const Argv& argv, int timeoutSec = kProgramTimeout) {
    return run(argv, Capture::Combined, timeoutSec);
  }

  // ---- files (see files.h for the guarantees of each) ----

  // A state file's content: only a regular file, opened without waiting (a
  // FIFO in its place is refused, not waited on), and never a symlink.
  virtual Result<std::string> readStateFile(const std::string& path) = 0;
  // A file's content, following symlinks: the files the user names.
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // A descriptor open for reading the regular file `path`, which the caller
  // closes; -1 when it cannot be opened or is anything else (see
  // openRegular in files.h). Without `followLinks` a symlink is refused.
  virtual int openRead(const std::string& path, bool followLinks) = 0;
  virtual Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode = 0644) = 0;
  // The content produced by `write` on the open descriptor (it returns the
  // errno of a failed write, or 0), then renamed into place.
  virtual Status writeFileAtomicWith(const std::string& path, mode_t mode,
                                     const std::function<int(int fd)>& write) = 0;
  virtual Status mkdirAll(const std::string& path) = 0;
  virtual bool fileExists(const std::string& path) = 0;
  // The permission bits of the file `path` (symlinks followed), or nothing
  // when it cannot be examined.
  virtual std::optional<mode_t> fileMode(const std::string& path) = 0;
  // A missing file is not an error.
  virtual Status removeFile(const std::string& path) = 0;
  // A new file of a unique name from `pattern` in `dir`; its path.
  virtual Result<std::string> createTemp(const std::string& dir, const std::string& pattern,
                                         const std::string& data) = 0;
  // Removes the plain files of ours in `dir` named PREFIX...SUFFIX and last
  // changed before the Unix time `before`.
  virtual void removeStaleFiles(const std::string& dir, const std::string& prefix, const std::string& suffix,
                                int64_t before) = 0;
  // Creates `path` with `data` unless it exists; true when this call did.
  virtual Result<bool> createFileExclusive(const std::string& path, const std::string& data, mode_t mode) = 0;
  // Absolute path of the running executable.
  virtual Result<std::string> selfExe() = 0;
  // The names in a directory ("." and ".." left out), in no set order.
  virtual Result<std::vector<std::string>> listDir(const std::string& path) = 0;
  // The target of a symbolic link (/proc/PID/fd/N: "socket:[INODE]").
  virtual Result<std::string> readLink(const std::string& path) = 0;
  // Fills `buf` from the kernel's random source; false when there is none.
  virtual bool randomBytes(unsigned char* buf, size_t len) = 0;

  // ---- the lock ----

  // Waits for an exclusive lock on `path` (created when missing); the token
  // releases it through unlock. Fails only when the file cannot be opened.
  virtual Result<int> lockExclusive(const std::string& path) = 0;
  virtual void unlock(int token) = 0;

  // ---- the clock ----

  // Unix time in seconds.
  virtual int64_t nowUnix() = 0;
  // A clock that never goes back, in milliseconds from an arbitrary start.
  virtual int64_t monotonicMs() = 0;

  // The seconds a call that wants `seconds` may take: all of them, except
  // under a budget (0 when it is spent).
  virtual int timeLimit(int seconds) { return seconds; }
};

// The system itself.
class RealSystem final : public System {
 public:
  RunResult run(const Argv& argv, Capture capture, int timeoutSec) override;
  Status startDetached(const Argv& argv) override;
  std::string lookPath(const std::string& name) override;
  Result<std::string> readStateFile(const std::string& path) override;
  Result<std::string> readFile(const std::string& path) override;
  int openRead(const std::string& path, bool followLinks) override;
  Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) override;
  Status writeFileAtomicWith(const std::string& path, mode_t mode,
                             const std::function<int(int fd)>& write) override;
  Status mkdirAll(const std::string& path) override;
  bool fileExists(const std::string& path) override;
  std::optional<mode_t> fileMode(const std::string& path) override;
  Status removeFile(const std::string& path) override;
  Result<std::string> createTemp(const std::string& dir, const std::string& pattern,
                                 const std::string& data) override;
  void removeStaleFiles(const std::string& dir, const std::string& prefix, const std::string& suffix,
                        int64_t before) override;
  Result<bool> createFileExclusive(const std::string& path, const std::string& data, mode_t mode) override;
  Result<std::string> selfExe() override;
  Result<std::vector<std::string>> listDir(const std::string& path) override;
  Result<std::string> readLink(const std::string& path) override;
  bool randomBytes(unsigned char* buf, size_t len) override;
  Result<int> lockExclusive(const std::string& path) override;
  void unlock(int token) override;
  int64_t nowUnix() override;
  int64_t monotonicMs() override;
};

// Another system under one budget of time for all its programs: each run
// gets `perCallSeconds` or what is left in whole seconds, whichever is less;
// with less than a second left the program is not started and the run
// fails with "skipped: report time limit reached". Everything else passes
// through. Reports are polled and must always answer: a hung `xray api`,
// `nft` or `uci` costs a few seconds, never the whole report.
class BudgetedSystem final : public System {
 public:
  BudgetedSystem(System& inner, int totalSeconds, int perCallSeconds)
      : inner_(inner), end_(inner.monotonicMs() + int64_t{totalSeconds} * 1000), perCall_(perCallSeconds) {}

  // The limit of the next call that wants `seconds` (capped at the per-call
  // limit); 0 when the budget is spent.
  int timeLimit(int seconds) override;

  RunResult run(const Argv& argv, Capture capture, int timeoutSec) override;
  Status startDetached(const Argv& argv) override { return inner_.startDetached(argv); }
  std::string lookPath(const std::string& name) override { return inner_.lookPath(name); }
  Result<std::string> readStateFile(const std::string& path) override { return inner_.readStateFile(path); }
  Result<std::string> readFile(const std::string& path) override { return inner_.readFile(path); }
  int openRead(const std::string& path, bool followLinks) override {
    return inner_.openRead(path, followLinks);
  }
  Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) override {
    return inner_.writeFileAtomic(path, data, mode);
  }
  Status writeFileAtomicWith(const std::string& path, mode_t mode,
                             const std::function<int(int fd)>& write) override {
    return inner_.writeFileAtomicWith(path, mode, write);
  }
  Status mkdirAll(const std::string& path) override { return inner_.mkdirAll(path); }
  bool fileExists(const std::string& path) override { return inner_.fileExists(path); }
  std::optional<mode_t> fileMode(const std::string& path) override { return inner_.fileMode(path); }
  Status removeFile(const std::string& path) override { return inner_.removeFile(path); }
  Result<std::string> createTemp(const std::string& dir, const std::string& pattern,
                                 const std::string& data) override {
    return inner_.createTemp(dir, pattern, data);
  }
  void removeStaleFiles(const std::string& dir, const std::string& prefix, const std::string& suffix,
                        int64_t before) override {
    inner_.removeStaleFiles(dir, prefix, suffix, before);
  }
  Result<bool> createFileExclusive(const std::string& path, const std::string& data, mode_t mode) override {
    return inner_.createFileExclusive(path, data, mode);
  }
  Result<std::string> selfExe() override { return inner_.selfExe(); }
  Result<std::vector<std::string>> listDir(const std::string& path) override { return inner_.listDir(path); }
  Result<std::string> readLink(const std::string& path) override { return inner_.readLink(path); }
  bool randomBytes(unsigned char* buf, size_t len) override { return inner_.randomBytes(buf, len); }
  Result<int> lockExclusive(const std::string& path) override { return inner_.lockExclusive(path); }
  void unlock(int token) override { inner_.unlock(token); }
  int64_t nowUnix() override { return inner_.nowUnix(); }
  int64_t monotonicMs() override { return inner_.monotonicMs(); }

 private:
  System& inner_;
  int64_t end_;
  int perCall_;
};

// The failure of a run that a budget did not allow.
inline constexpr const char* kSkippedRun = "skipped: report time limit reached";

}  // namespace tovrask
