#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <cstdio>
#include <functional>

#include <random>

namespace tovrask {

namespace {

std::unexpected<Error> opErr(const char* op, const std::string& path, int e) {
  return err(std::string(op) + " " + path + ": " + errnoText(e));
}

Status writeFd(int fd, const std::string& path, const std::string& data) {
  int writeErr = writeAll(fd, data);
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (writeErr) return opErr("write", path, writeErr);
  if (closeErr) return opErr("close", path, closeErr);
  return {};
}

}  // namespace

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

namespace {

// The rest of the file behind `fd`, which it closes.
Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return opErr("read", path, e);
    }
  }
  ::close(fd);
  return out;
}

Result<std::string> readRegular(const std::string& path, bool followLinks) {
  auto fd = openRegular(path, followLinks);
  if (!fd) return std::unexpected(fd.error());
  return readAll(*fd, path);
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return opErr("open", path, errno);
  return readAll(fd, path);
}

Result<int> openRegular(const std::string& path, bool followLinks) {
  // O_NONBLOCK: the open of a FIFO returns at once instead of waiting for a
  // writer; on a regular file it changes nothing. O_NOCTTY: a terminal put
  // in place never becomes ours.
  int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return opErr("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return opErr("stat", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("open " + path + ": not a regular file");
  }
  return fd;
}

Result<std::string> readStateFile(const std::string& path) { return readRegular(path, false); }

Result<std::string> readRegularFile(const std::string& path) { return readRegular(path, true); }

Status writeFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return opErr("open", path, errno);
  return writeFd(fd, path, data);
}

Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  return writeFileAtomicWith(path, mode, [&](int fd) { return writeAll(fd, data); });
}

namespace {

// Creates DIR/PREFIX + 10 random characters + SUFFIX for writing. O_EXCL and
// O_NOFOLLOW: a name planted by someone else (a symlink or a file) is never
// written through, and no two writers ever share a name.
Result<std::pair<std::string, int>> openUnique(const std::string& dir, const std::string& prefix,
                                               const std::string& suffix, mode_t mode) {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/" + prefix;
    for (int i = 0; i < 10; ++i) path += alphabet[rd() % 36];
    path += suffix;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{path, fd};
    if (errno != EEXIST) return opErr("open", path, errno);
  }
  return err("open " + dir + "/" + prefix + "*" + suffix + ": too many attempts");
}

constexpr size_t kTempRandom = 10;  // random characters of a unique name
constexpr std::string_view kTempSuffix = ".tmp";

// The longest file name the directory takes; 255 when it cannot be asked.
size_t nameMax(const std::string& dir) {
  long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

// Temporary files of `base` in `dir` are named PREFIX + 10 random characters
// + ".tmp", with the prefix ".BASE.". When that would pass the directory's
// name limit, BASE is cut short and a hash of the whole name added, so that
// any name that fits can be written and each file still knows its own
// temporaries.
std::string tempPrefix(const std::string& dir, const std::string& base) {
  std::string prefix = "." + base + ".";
  size_t max = nameMax(dir);
  if (prefix.size() + kTempRandom + kTempSuffix.size() <= max) return prefix;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(std::hash<std::string>{}(base)));
  size_t fixed = 2 + 16 + 1 + kTempRandom + kTempSuffix.size();  // ".", "~", hash, ".", random, ".tmp"
  size_t keep = max > fixed ? std::min(base.size(), max - fixed) : 0;
  return "." + base.substr(0, keep) + "~" + hash + ".";
}

std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return {dirName(path), slash == std::string::npos ? path : path.substr(slash + 1)};
}

// The temporary file of an atomic write beside `path`, locked (flock) for as
// long as it is open: a temporary that nobody holds locked was left by a
// writer that died, and the next write of the same file removes it.
Result<std::pair<std::string, int>> openTempBeside(const std::string& path, mode_t mode) {
  auto [dir, base] = splitPath(path);
  std::string prefix = tempPrefix(dir, base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto opened = openUnique(dir, prefix, std::string(kTempSuffix), mode);
    if (!opened) return opened;
    int fd = opened->second;
    struct stat st;
    // A cleaner may have taken the name for a dead writer's between our
    // create and our lock; it unlinked it before letting go of the lock.
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return opened;
    ::close(fd);
  }
  return err("open " + dir + "/" + prefix + "*" + std::string(kTempSuffix) + ": too many attempts");
}

bool isTempOf(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempRandom + kTempSuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kTempSuffix)) return false;
  for (char c : name.substr(prefix.size(), kTempRandom)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Removes the temporaries of `path` that no live writer holds: each is
// locked by its writer from creation to close, and the kernel drops the
// lock of a killed one. Failures are ignored: this is housekeeping.
void removeStaleTemps(const std::string& path) {
  auto [dir, base] = splitPath(path);
  std::string prefix = tempPrefix(dir, base);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    if (!isTempOf(e->d_name, prefix)) continue;
    std::string tmp = dir + "/" + e->d_name;
    int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && ::lstat(tmp.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      ::unlink(tmp.c_str());
    }
    ::close(fd);
  }
  ::closedir(d);
}

// Writes the content through a locked temporary beside `path`; `publish`
// then puts the complete file in place. On any failure the temporary goes.
Status writeThroughTemp(const std::string& path, mode_t mode, const std::function<int(int fd)>& write,
                        const std::function<Status(const std::string& tmp)>& publish) {
  auto opened = openTempBeside(path, mode);
  if (!opened) return std::unexpected(opened.error());
  auto [tmp, fd] = *opened;
  Status st;
  if (int e = write(fd)) st = opErr("write", tmp, e);
  if (st && ::fsync(fd) != 0) st = opErr("sync", tmp, errno);
  // Published while still locked: once renamed it is no temporary any more.
  // `publish` leaves no name of the temporary behind, whatever happens.
  if (st) {
    st = publish(tmp);
  } else {
    ::unlink(tmp.c_str());
  }
  if (::close(fd) != 0 && st) st = opErr("close", tmp, errno);
  if (st) removeStaleTemps(path);
  return st;
}

}  // namespace

Status writeFileAtomicWith(const std::string& path, mode_t mode, const std::function<int(int fd)>& write) {
  return writeThroughTemp(path, mode, write, [&](const std::string& tmp) -> Status {
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return err("rename " + tmp + " " + path + ": " + errnoText(e));
    }
    return {};
  });
}

Result<bool> createFileExclusive(const std::string& path, const std::string& data, mode_t mode) {
  bool created = false;
  auto st = writeThroughTemp(
      path, mode, [&](int fd) { return writeAll(fd, data); },
      [&](const std::string& tmp) -> Status {
        // link() fails with EEXIST instead of replacing: the first creator
        // wins, and its file appears whole.
        int e = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
        ::unlink(tmp.c_str());
        created = e == 0;
        if (e != 0 && e != EEXIST) return err("link " + tmp + " " + path + ": " + errnoText(e));
        return {};
      });
  if (!st) return std::unexpected(st.error());
  return created;
}

Status mkdirAll(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return opErr("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = mkdirAll(path.substr(0, slash));
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return opErr("mkdir", path, errno);
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return opErr("remove", path, errno);
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return err("rename " + from + " " + to + ": " + errnoText(errno));
  }
  return {};
}

Result<std::string> selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return opErr("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> createTemp(const std::string& dir, const std::string& pattern, const std::string& data) {
  size_t star = pattern.rfind('*');
  std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
  std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
  auto opened = openUnique(dir, prefix, suffix, 0600);
  if (!opened) return std::unexpected(opened.error());
  auto [path, fd] = *opened;
  if (auto st = writeFd(fd, path, data); !st) {
    ::unlink(path.c_str());
    return std::unexpected(st.error());
  }
  return path;
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

ssize_t readSome(int fd, char* buf, size_t size) {
  ssize_t n;
  while ((n = ::read(fd, buf, size)) < 0 && errno == EINTR) {
  }
  return n;
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string dirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace tovrask
