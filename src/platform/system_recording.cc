/*
 * Plays the system in memory: file contents, modes and links are map entries, and programs are not
 * started but logged and answered from prepared results. A test fills the maps and registers
 * answers first, lets the code under test run, then inspects the logs of runs, time limits and
 * locks. The mutex covers the program log and the answers, not the file maps. Where a caller needs
 * a real descriptor, a temporary file carries the content to or from the map.
 */
#include "platform/system_recording.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "platform/files.h"

namespace tovrask {

namespace {

// Arguments are not quoted, so {"a", "b c"} and {"a", "b", "c"} give the same line.
std::string joined(const Argv& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

// Seeks to the start first, because a writer leaves the offset behind its last byte.
std::string readAllFrom(int fd) {
  std::string out;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = readSome(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A descriptor over `data`: an unnamed temporary file, rewound.
int fdOver(const std::string& data) {
  FILE* f = std::tmpfile();
  if (f == nullptr) return -1;
  // fclose closes the stream's own descriptor; the duplicate keeps the nameless file alive until
  // the caller closes it.
  int fd = ::dup(::fileno(f));
  std::fclose(f);
  if (fd < 0) return -1;
  if (writeAll(fd, data) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Has the output in front and the status as error text: status 2 reads "exit status 2".
RunResult failedRun(int status, std::string output) {
  return RunResult{std::move(output), "exit status " + std::to_string(status)};
}

void RecordingSystem::answer(const Argv& prefix, RunResult result) {
  std::lock_guard lock(mu_);
  // A later answer for the same prefix replaces the earlier one.
  answers_[prefix] = std::move(result);
}

// The longest registered prefix of the arguments wins: with answers for {"nft"} and {"nft",
// "list"}, `nft list ruleset` gets the second and `nft -f x` the first. Without a match the result
// is a default RunResult.
RunResult RecordingSystem::run(const Argv& argv, Capture capture, int timeoutSec) {
  std::lock_guard lock(mu_);
  ran.push_back(joined(argv));
  limits.push_back(timeoutSec);
  const RunResult* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [prefix, result] : answers_) {
    // The length test must come before std::equal, which would otherwise read past the end of a
    // shorter argv.
    if (prefix.size() > argv.size() || (best != nullptr && prefix.size() < bestLen)) continue;
    if (std::equal(prefix.begin(), prefix.end(), argv.begin())) {
      best = &result;
      bestLen = prefix.size();
    }
  }
  RunResult r = best ? *best : RunResult{};
  if (capture == Capture::None) r.output.clear();
  return r;
}

Status RecordingSystem::startDetached(const Argv& argv) {
  std::lock_guard lock(mu_);
  // Shares the log with run but adds no entry to `limits`, so the two lists match by index only up
  // to the first detached start.
  ran.push_back("detached: " + joined(argv));
  return {};
}

std::string RecordingSystem::lookPath(const std::string& name) {
  return programs.contains(name) ? "/usr/bin/" + name : "";
}

Result<std::string> RecordingSystem::readStateFile(const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) return err("open " + path + ": no such file or directory");
  return it->second;
}

// Each call gives a new descriptor over a copy, so writing to it leaves the map unchanged. `links`
// is not consulted, hence the unused flag.
int RecordingSystem::openRead(const std::string& path, bool) {
  auto it = files.find(path);
  if (it == files.end()) return -1;
  return fdOver(it->second);
}

Status RecordingSystem::writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  files[path] = data;
  modes[path] = mode;
  return {};
}

Status RecordingSystem::writeFileAtomicWith(const std::string& path, mode_t,
                                            const std::function<int(int fd)>& write) {
  int fd = fdOver("");
  if (fd < 0) return err("write " + path + ": " + errnoText(errno));
  // The map is changed only after `write` reports 0, so a failed write leaves the former content
  // in place, as an atomic replacement does.
  if (int e = write(fd); e != 0) {
    ::close(fd);
    return err("write " + path + ": " + errnoText(e));
  }
  files[path] = readAllFrom(fd);
  ::close(fd);
  return {};
}

Status RecordingSystem::mkdirAll(const std::string&) { return {}; }

bool RecordingSystem::fileExists(const std::string& path) { return files.contains(path); }

std::optional<mode_t> RecordingSystem::fileMode(const std::string& path) {
  if (!files.contains(path)) return std::nullopt;
  auto it = modes.find(path);
  // Files a test puts straight into the map have no recorded mode and count as 0644.
  return it == modes.end() ? mode_t{0644} : it->second;
}

Status RecordingSystem::removeFile(const std::string& path) {
  files.erase(path);
  return {};
}

Result<std::string> RecordingSystem::createTemp(const std::string& dir, const std::string& pattern,
                                                const std::string& data) {
  std::string name = pattern;
  // Only the last star is replaced: with the counter at 4, "cfg-*.json" becomes "cfg-4.json" and
  // the next one "cfg-5.json". A pattern without a star is used as it is and leaves the counter
  // alone.
  if (size_t star = name.rfind('*'); star != std::string::npos) {
    name.replace(star, 1, std::to_string(temps_++));
  }
  std::string path = dir + "/" + name;
  files[path] = data;
  return path;
}

void RecordingSystem::removeStaleFiles(const std::string&, const std::string&, const std::string&, int64_t) {}

Result<bool> RecordingSystem::createFileExclusive(const std::string& path, const std::string& data, mode_t) {
  // try_emplace keeps an existing entry's content and then reports false.
  return files.try_emplace(path, data).second;
}

Result<std::string> RecordingSystem::selfExe() { return exe; }

Result<std::vector<std::string>> RecordingSystem::listDir(const std::string& path) {
  // Directories exist only as parts of stored paths. The closing slash keeps "/etc/ab" out of a
  // listing of "/etc/a".
  std::string prefix = path.ends_with('/') ? path : path + "/";
  // The set merges entries below one subdirectory: "/d/s/x" and "/d/s/y" list "s" once under "/d".
  std::set<std::string> names;
  auto collect = [&](const auto& map) {
    for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix); ++it) {
      std::string_view rest = std::string_view(it->first).substr(prefix.size());
      names.emplace(rest.substr(0, rest.find('/')));
    }
  };
  collect(files);
  collect(links);
  // With no directory entries of its own, the map cannot tell an empty directory from a missing
  // one; both are errors.
  if (names.empty()) return err("open " + path + ": no such file or directory");
  return std::vector<std::string>(names.begin(), names.end());
}

Result<std::string> RecordingSystem::readLink(const std::string& path) {
  auto it = links.find(path);
  if (it == links.end()) return err("readlink " + path + ": no such file or directory");
  return it->second;
}

bool RecordingSystem::randomBytes(unsigned char* buf, size_t len) {
  // The counter runs on across calls, which makes the bytes repeatable: from 5, three bytes are 5,
  // 6, 7 and the next call starts at 8.
  for (size_t i = 0; i < len; ++i) buf[i] = random_++;
  return true;
}

// Never waits, even for a path already locked. The token is an index into `held_`, which does not
// shrink, so older tokens keep naming their path.
Result<int> RecordingSystem::lockExclusive(const std::string& path) {
  locks.push_back("lock " + path);
  held_.push_back(path);
  return static_cast<int>(held_.size() - 1);
}

void RecordingSystem::unlock(int token) {
  if (token >= 0 && static_cast<size_t>(token) < held_.size()) locks.push_back("unlock " + held_[token]);
}

}  // namespace tovrask
