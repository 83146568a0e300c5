// A System for unit tests: programs answer from a table, files live in
// memory, the clock is set by hand, and every program run is recorded in
// order. Nothing of the machine is touched.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/system.h"

namespace tovrask {

class RecordingSystem final : public System {
 public:
  // The answer of every program whose argument vector starts with `prefix`;
  // the longest matching prefix wins, and a program with no answer exits
  // with status 0 and prints nothing.
  void answer(const Argv& prefix, RunResult result);

  // What ran, in order, one line per program: the arguments joined by
  // spaces ("ip -4 rule add fwmark 0x2000 lookup 100"); a detached one
  // begins with "detached: ".
  std::vector<std::string> ran;
  // The time limit each of them was given, in the same order.
  std::vector<int> limits;
  // The file system: path -> content. Directories are not kept.
  std::map<std::string, std::string> files;
  // The mode each file was last written with (writeFileAtomic and
  // createFileExclusive); fileMode answers from it.
  std::map<std::string, mode_t> modes;
  // Symbolic links: path -> target. listDir lists them with the files.
  std::map<std::string, std::string> links;
  // Programs that lookPath finds (as "/usr/bin/NAME").
  std::set<std::string> programs;
  // What lockExclusive locked and unlock released, in order.
  std::vector<std::string> locks;
  int64_t unixTime = 1700000000;
  int64_t monotonic = 0;
  std::string exe = "/usr/bin/tovrask";

  RunResult run(const Argv& argv, Capture capture, int timeoutSec) override;
  Status startDetached(const Argv& argv) override;
  std::string lookPath(const std::string& name) override;
  Result<std::string> readStateFile(const std::string& path) override;
  Result<std::string> readFile(const std::string& path) override { return readStateFile(path); }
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
  // The next path element of every file and link below `path`; a directory
  // with nothing below it does not exist.
  Result<std::vector<std::string>> listDir(const std::string& path) override;
  Result<std::string> readLink(const std::string& path) override;
  // Bytes 0, 1, 2, ... in turn.
  bool randomBytes(unsigned char* buf, size_t len) override;
  Result<int> lockExclusive(const std::string& path) override;
  void unlock(int token) override;
  int64_t nowUnix() override { return unixTime; }
  int64_t monotonicMs() override { return monotonic; }

 private:
  std::mutex mu_;  // the nodes report runs programs from two threads
  std::map<Argv, RunResult> answers_;
  std::vector<std::string> held_;
  int temps_ = 0;
  unsigned char random_ = 0;
};

// The failure of a program that exited with `status`, having printed `output`.
RunResult failedRun(int status, std::string output = "");

}  // namespace tovrask
