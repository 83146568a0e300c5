/*
 * Carries out the System calls on the running machine, then wraps another System in a time budget.
 * Many calls forward to free functions of the platform layer; the others use POSIX directly and
 * turn a failure into an error text, an empty value or false. The real system keeps no state
 * between calls: a lock token is simply the open descriptor, so whoever gets one from
 * lockExclusive has to hand it to unlock. The budgeted run asks timeLimit first and either passes
 * on a shortened limit or fails without starting the program.
 */
#include "platform/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/clock.h"
#include "platform/files.h"

namespace tovrask {

RunResult RealSystem::run(const Argv& argv, Capture capture, int timeoutSec) {
  return runProgram(argv, capture, timeoutSec);
}

// The namespace must be spelled out: inside the class the bare name finds this method, which would
// call itself forever.
Status RealSystem::startDetached(const Argv& argv) { return tovrask::startDetached(argv); }

std::string RealSystem::lookPath(const std::string& name) { return tovrask::lookPath(name); }

Result<std::string> RealSystem::readStateFile(const std::string& path) {
  return tovrask::readStateFile(path);
}

Result<std::string> RealSystem::readFile(const std::string& path) { return tovrask::readFile(path); }

int RealSystem::openRead(const std::string& path, bool followLinks) {
  return openRegular(path, followLinks).value_or(-1);
}

Status RealSystem::writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  return tovrask::writeFileAtomic(path, data, mode);
}

Status RealSystem::writeFileAtomicWith(const std::string& path, mode_t mode,
                                       const std::function<int(int fd)>& write) {
  return tovrask::writeFileAtomicWith(path, mode, write);
}

Status RealSystem::mkdirAll(const std::string& path) { return tovrask::mkdirAll(path); }

bool RealSystem::fileExists(const std::string& path) { return tovrask::fileExists(path); }

std::optional<mode_t> RealSystem::fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Drops the file type and keeps the set-ID and sticky bits: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

Status RealSystem::removeFile(const std::string& path) { return tovrask::removeFile(path); }

Result<std::string> RealSystem::createTemp(const std::string& dir, const std::string& pattern,
                                           const std::string& data) {
  return tovrask::createTemp(dir, pattern, data);
}

void RealSystem::removeStaleFiles(const std::string& dir, const std::string& prefix,
                                  const std::string& suffix, int64_t before) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    struct stat st;
    // Looking the name up through the open directory keeps this check and the removal in the same
    // directory even if its path is renamed meanwhile. A symlink is examined itself, so the
    // regular-file test below rejects it.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A file changed exactly at `before` stays.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtime >= before) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

Result<bool> RealSystem::createFileExclusive(const std::string& path, const std::string& data, mode_t mode) {
  return tovrask::createFileExclusive(path, data, mode);
}

Result<std::string> RealSystem::selfExe() { return tovrask::selfExe(); }

Result<std::vector<std::string>> RealSystem::listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return err("open " + path + ": " + errnoText(errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // An empty directory therefore gives an empty list, not an error.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

Result<std::string> RealSystem::readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return err("readlink " + path + ": " + errnoText(errno));
  // readlink adds no terminating NUL, so the length must come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

// The kernel's random source (getrandom(2)), which blocks only until the
// kernel has gathered its first entropy at boot.
bool RealSystem::randomBytes(unsigned char* buf, size_t len) {
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked, so each round continues behind those already
  // filled; a signal only repeats the round.
  while (done < len) {
    ssize_t n = ::getrandom(buf + done, len - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

Result<int> RealSystem::lockExclusive(const std::string& path) {
  // Close-on-exec matters for the lock: a started program that inherited the descriptor would keep
  // the lock held after unlock closes it here. A symlink at `path` makes the open fail.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return err("open " + path + ": " + errnoText(errno));
  // A second invocation waits here for the first to finish.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return err("lock " + path + ": " + errnoText(e));
  }
  return fd;
}

void RealSystem::unlock(int token) {
  if (token >= 0) ::close(token);  // closing releases the lock
}

int64_t RealSystem::nowUnix() { return tovrask::nowUnix(); }

int64_t RealSystem::monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The end is fixed at construction, so time spent between runs counts against the budget too. With
// 7500 ms left, 5 per call and 30 wanted, the answer is 5; with 3200 ms left it is 3; with 999 ms
// left the division gives 0.
int BudgetedSystem::timeLimit(int seconds) {
  int64_t left = (end_ - inner_.monotonicMs()) / 1000;
  if (left <= 0) return 0;
  // The cast cannot overflow, as it happens only when `left` is below an int.
  int limit = left < perCall_ ? static_cast<int>(left) : perCall_;
  return limit < seconds ? limit : seconds;
}

RunResult BudgetedSystem::run(const Argv& argv, Capture capture, int timeoutSec) {
  int limit = timeLimit(timeoutSec);
  if (limit == 0) return RunResult{"", kSkippedRun};
  return inner_.run(argv, capture, limit);
}

}  // namespace tovrask
