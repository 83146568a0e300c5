/*
 * Starts other programs with posix_spawn, either waited for under a deadline or detached. For a
 * waited run, runProgram fixes one deadline that covers both phases: drainBy reads the captured
 * output to its end, then reapOrKill collects the exit status or kills the process group. Failures
 * travel as text, with an empty string for success. startDetached shares the path lookup, argument
 * and signal setup, but reports only whether the start worked.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

extern char** environ;

namespace tovrask {

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  // The cast truncates, so with 0.9 ms left the result is already 0 and the deadline counts as
  // passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Reaps `pid` unless the deadline passes first. A pidfd lets poll() wait for
// the exit itself; kernels without one get a short sleeping loop.
bool reapBy(pid_t pid, int* status, Clock::time_point deadline) {
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    struct pollfd p {
      pfd, POLLIN, 0
    };
    int rc;
    while ((rc = ::poll(&p, 1, msLeft(deadline))) < 0 && errno == EINTR) {
    }
    ::close(pfd);
    // Zero from poll means the deadline passed with the program still running. Otherwise the loop
    // below collects the status, since a readable pidfd reports the exit but does not reap it.
    if (rc == 0) return false;
  }
  useconds_t nap = 200;
  while (true) {
    pid_t got = ::waitpid(pid, status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno != EINTR) return true;  // not ours to wait for any more
    if (msLeft(deadline) == 0) return false;
    ::usleep(nap);
    // Naps double from 200 microseconds; 12800 is still below 20000, so the longest is 25600.
    if (nap < 20000) nap *= 2;
  }
}

bool isExecutable(const std::string& path) {
  struct stat st;
  // Directories can pass the X_OK test too, so the regular-file check is what rejects them.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "unknown wait status";
}

// We ignore SIGPIPE ourselves; the programs we start get the usual default.
void setDefaultSignals(posix_spawnattr_t* attr) {
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  // An ignored signal stays ignored across exec. This set takes effect only under
  // POSIX_SPAWN_SETSIGDEF, so a caller has to put that flag in the attributes as well.
  posix_spawnattr_setsigdefault(attr, &def);
}

// The pointers lead into the strings of `argv`, which must outlive the result. The closing null
// marks the end of the list for posix_spawn.
std::vector<char*> cArgv(const Argv& argv) {
  std::vector<char*> v;
  v.reserve(argv.size() + 1);
  for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// A started program: its process (a group of its own) and, when its output
// is captured, the reading end of the pipe; or why it could not start.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
  std::string failure;
};

Spawned spawnProgram(const Argv& argv, Capture capture) {
  Spawned s;
  if (argv.empty()) {
    s.failure = "exec: no command";
    return s;
  }
  std::string path = lookPath(argv[0]);
  if (path.empty()) {
    s.failure = "exec: \"" + argv[0] + "\": executable file not found in $PATH";
    return s;
  }
  int pipefd[2] = {-1, -1};
  // Close-on-exec keeps both original ends out of the started program; the copies that dup2 makes
  // at 1 and 2 do not carry the flag and stay open.
  if (capture != Capture::None && ::pipe2(pipefd, O_CLOEXEC) != 0) {
    s.failure = "pipe: " + errnoText(errno);
    return s;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture == Capture::None) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  }
  if (capture == Capture::Combined) {
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // A group of its own, so that a time-out also kills what the program started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid, which is why reapOrKill can signal
  // it as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  setDefaultSignals(&attr);
  auto args = cArgv(argv);
  int rc = posix_spawn(&s.pid, path.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Our copy of the writing end has to go, or drainBy would never see the end of the output.
  if (capture != Capture::None) ::close(pipefd[1]);
  if (rc != 0) {
    if (capture != Capture::None) ::close(pipefd[0]);
    // posix_spawn returns its error number instead of setting errno.
    s.failure = "fork/exec " + path + ": " + errnoText(rc);
    return s;
  }
  // Still -1 when nothing is captured, which makes runProgram skip drainBy. Otherwise the reading
  // end passes to the caller, and drainBy closes it.
  s.out = pipefd[0];
  return s;
}

// Reads `fd` to its end into `output` and closes it; false when the
// deadline passed first.
bool drainBy(int fd, std::string* output, Clock::time_point deadline) {
  bool inTime = true;
  char buf[65536];
  struct pollfd p {
    fd, POLLIN, 0
  };
  while (true) {
    int pr = ::poll(&p, 1, msLeft(deadline));
    if (pr < 0 && errno == EINTR) continue;
    // The output ends only when every holder of the writing end has closed it, so a child left
    // behind by the program can keep this loop going until the deadline.
    if (pr == 0) {
      inTime = false;
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      output->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return inTime;
}

// Waits for the program's exit until the deadline, then kills its whole
// group. Returns the failure text, empty for exit status 0.
std::string reapOrKill(pid_t pid, bool inTime, Clock::time_point deadline, int timeoutSec) {
  int status = 0;
  if (inTime) inTime = reapBy(pid, &status, deadline);
  // Reached at once when drainBy ran out of time. After the kill the wait needs no deadline, as
  // SIGKILL cannot be caught, and it keeps the program from staying a zombie.
  if (!inTime) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return "timed out after " + std::to_string(timeoutSec) + " s (killed)";
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return statusText(status);
  return "";
}

}  // namespace

RunResult runProgram(const Argv& argv, Capture capture, int timeoutSec) {
  RunResult r;
  timeoutSec = effectiveTimeout(timeoutSec);
  auto deadline = Clock::now() + std::chrono::seconds(timeoutSec);
  Spawned s = spawnProgram(argv, capture);
  if (!s.failure.empty()) {
    r.failure = std::move(s.failure);
    return r;
  }
  // The output is read before the exit is awaited: a program that fills the pipe blocks until
  // someone reads, and would never exit.
  bool inTime = s.out < 0 || drainBy(s.out, &r.output, deadline);
  r.failure = reapOrKill(s.pid, inTime, deadline, timeoutSec);
  return r;
}

Error RunResult::error(std::string_view prefix) const {
  std::string text(prefix);
  text += ": ";
  text += failure;
  text += '\n';
  text += output;
  return Error{std::move(text)};
}

std::string lookPath(const std::string& name) {
  if (name.empty()) return "";
  // A name with a slash is taken as a path and never searched for in PATH.
  if (name.find('/') != std::string::npos) return isExecutable(name) ? name : "";
  const char* env = std::getenv("PATH");
  std::string pathVar = env ? env : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  // With <= a trailing colon still yields its empty entry: "/bin:" has size 5, and the second pass
  // starts at 5 and looks in the current directory.
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(':', start);
    if (end == std::string::npos) end = pathVar.size();
    std::string dir = pathVar.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (isExecutable(cand)) return cand;
    start = end + 1;
  }
  return "";
}

int effectiveTimeout(int seconds) {
  if (const char* t = std::getenv("TOVRASK_TEST_TIMEOUT")) {
    char* end = nullptr;
    long v = std::strtol(t, &end, 10);
    // The variable can only shorten a time-out: for 30 seconds, "5" gives 5, while "60", "0" or
    // "5s" leaves 30.
    if (end != t && *end == '\0' && v > 0 && v < seconds) return static_cast<int>(v);
  }
  return seconds;
}

RunResult runWait(const Argv& argv, int timeoutSec) { return runProgram(argv, Capture::None, timeoutSec); }
RunResult runOutput(const Argv& argv, int timeoutSec) {
  return runProgram(argv, Capture::Stdout, timeoutSec);
}
RunResult runCombined(const Argv& argv, int timeoutSec) {
  return runProgram(argv, Capture::Combined, timeoutSec);
}

Status startDetached(const Argv& argv) {
  if (argv.empty()) return err("exec: no command");
  std::string path = lookPath(argv[0]);
  if (path.empty()) return err("exec: \"" + argv[0] + "\": executable file not found in $PATH");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own takes the program out of our process group and away from our terminal, so
  // signals sent to either do not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  setDefaultSignals(&attr);
  auto args = cArgv(argv);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err("fork/exec " + path + ": " + errnoText(rc));
  // Not waited for: the session leader outlives us and is reaped by init.
  return {};
}

}  // namespace tovrask
