#include "platform/process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.h"

extern char** environ;

namespace tovrask {

namespace {

enum class Capture { None, Stdout, Combined };

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "unknown wait status";
}

std::vector<char*> cArgv(const Argv& argv) {
  std::vector<char*> v;
  v.reserve(argv.size() + 1);
  for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

RunResult run(const Argv& argv, Capture capture) {
  RunResult r;
  if (argv.empty()) {
    r.failure = "exec: no command";
    return r;
  }
  std::string path = lookPath(argv[0]);
  if (path.empty()) {
    r.failure = "exec: \"" + argv[0] + "\": executable file not found in $PATH";
    return r;
  }
  int pipefd[2] = {-1, -1};
  if (capture != Capture::None && ::pipe2(pipefd, O_CLOEXEC) != 0) {
    r.failure = "pipe: " + errnoText(errno);
    return r;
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
  auto args = cArgv(argv);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (capture != Capture::None) ::close(pipefd[1]);
  if (rc != 0) {
    if (capture != Capture::None) ::close(pipefd[0]);
    r.failure = "fork/exec " + path + ": " + errnoText(rc);
    return r;
  }
  if (capture != Capture::None) {
    char buf[65536];
    while (true) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n > 0) {
        r.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(pipefd[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.failure = "wait: " + errnoText(errno);
      return r;
    }
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) r.failure = statusText(status);
  return r;
}

}  // namespace

std::string lookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutable(name) ? name : "";
  const char* env = std::getenv("PATH");
  std::string pathVar = env ? env : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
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

RunResult runWait(const Argv& argv) { return run(argv, Capture::None); }
RunResult runOutput(const Argv& argv) { return run(argv, Capture::Stdout); }
RunResult runCombined(const Argv& argv) { return run(argv, Capture::Combined); }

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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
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
