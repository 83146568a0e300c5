// Atomic and exclusive writes: temporaries of killed writers, long names,
// several creators at once. Reads of state files: anything but a regular
// file is refused at once.
#include "platform/files.h"
#include "platform/system.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <set>

#include "support/temp_dir.h"

namespace tovrask {
namespace {

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// A writer of `path` killed in the middle of writing: its temporary stays.
void killedWriter(const std::string& path) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)writeFileAtomicWith(path, 0644, [](int fd) {
      (void)::write(fd, "half", 4);
      ::raise(SIGKILL);
      return 0;
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
}

TEST(WriteFileAtomic, NextWriteRemovesTemporariesOfKilledWriters) {
  TempDir tmp;
  const std::string& dir = tmp.path();
  ASSERT_TRUE(writeFile(dir + "/s.json", "old"));
  killedWriter(dir + "/s.json");
  killedWriter(dir + "/s.json");
  killedWriter(dir + "/other.json");
  auto left = names(dir);
  ASSERT_EQ(left.size(), 4u);

  // A writer still at work holds its temporary locked: it stays. So do
  // names that only look alike.
  std::string live = dir + "/.s.json.0123456789.tmp";
  int fd = ::open(live.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  for (const char* other : {"/.s.json.short.tmp", "/.s.json.ABCDEFGHIJ.tmp", "/.s.json.0123456789.tmp.x"}) {
    ASSERT_TRUE(writeFile(dir + other, ""));
  }

  ASSERT_TRUE(writeFileAtomic(dir + "/s.json", "new"));
  EXPECT_EQ(*readFile(dir + "/s.json"), "new");
  std::set<std::string> want = {"s.json", ".s.json.0123456789.tmp", ".s.json.short.tmp",
                                ".s.json.ABCDEFGHIJ.tmp", ".s.json.0123456789.tmp.x"};
  for (const auto& n : left) {
    if (n.starts_with(".other.json.")) want.insert(n);
  }
  EXPECT_EQ(names(dir), want);
  ::close(fd);
}

TEST(WriteFileAtomic, AnyNameThatFitsIsWritten) {
  TempDir tmp;
  // 250 + ".json" = 255 bytes, the longest name a directory here takes.
  std::string path = tmp.path() + "/" + std::string(250, 'n') + ".json";
  ASSERT_TRUE(writeFileAtomic(path, "one"));
  EXPECT_EQ(*readFile(path), "one");
  // Its temporaries are still its own: a killed writer's goes with the next write.
  killedWriter(path);
  EXPECT_EQ(names(tmp.path()).size(), 2u);
  ASSERT_TRUE(writeFileAtomic(path, "two"));
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{std::string(250, 'n') + ".json"}));
  EXPECT_EQ(*readFile(path), "two");
}

TEST(CreateFileExclusive, FirstCreatorWins) {
  TempDir tmp;
  std::string path = tmp.path() + "/id";
  EXPECT_EQ(createFileExclusive(path, "first", 0600), true);
  EXPECT_EQ(createFileExclusive(path, "second", 0600), false);
  EXPECT_EQ(*readFile(path), "first");
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"id"}));

  // Eight creators at once: exactly one succeeds, and its content stands.
  std::string raced = tmp.path() + "/raced";
  std::vector<pid_t> pids;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto made = createFileExclusive(raced, "writer " + std::to_string(i), 0600);
      ::_exit(!made ? 2 : *made ? 10 + i : 0);
    }
    pids.push_back(pid);
  }
  std::vector<int> winners;
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2);
    if (WEXITSTATUS(status) >= 10) winners.push_back(WEXITSTATUS(status) - 10);
  }
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(*readFile(raced), "writer " + std::to_string(winners[0]));
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"id", "raced"}));
}

// A FIFO would hold open(2) until a writer came (these reads never
// returned); a directory, a device or a socket is no state either.
TEST(ReadStateFile, OnlyRegularFilesAndNeverWaits) {
  TempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir + "/dir").c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(dir + "/plain", "state"));
  ASSERT_EQ(::symlink((dir + "/fifo").c_str(), (dir + "/to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/plain").c_str(), (dir + "/to-plain").c_str()), 0);
  RealSystem sys;

  for (std::string path : {dir + "/fifo", dir + "/dir", std::string("/dev/null")}) {
    std::string refused = "open " + path + ": not a regular file";
    EXPECT_EQ(readStateFile(path).error().message, refused);
    EXPECT_EQ(readRegularFile(path).error().message, refused);
    EXPECT_EQ(sys.openRead(path, true), -1) << path;
  }
  // Through a symlink: followed for the user's files, refused for state.
  EXPECT_EQ(readRegularFile(dir + "/to-fifo").error().message,
            "open " + dir + "/to-fifo: not a regular file");
  EXPECT_EQ(readRegularFile(dir + "/to-plain").value_or(""), "state");
  for (std::string path : {dir + "/to-fifo", dir + "/to-plain"}) {
    EXPECT_EQ(readStateFile(path).error().message, "open " + path + ": " + errnoText(ELOOP));
    EXPECT_EQ(sys.openRead(path, false), -1) << path;
  }
  EXPECT_EQ(readStateFile(dir + "/plain").value_or(""), "state");
  int fd = sys.openRead(dir + "/to-plain", true);
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_EQ(readSome(fd, buf, sizeof buf), 5);
  closeFd(fd);

  // A socket cannot even be opened.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sockPath = dir + "/sock";
  ASSERT_LT(sockPath.size(), sizeof sa.sun_path);
  sockPath.copy(sa.sun_path, sockPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(readStateFile(sockPath).error().message, "open " + sockPath + ": " + errnoText(ENXIO));
  ::close(sock);
}

}  // namespace
}  // namespace tovrask
