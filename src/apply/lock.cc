#include "apply/lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/paths.h"

namespace tovrask {

Result<StateLock> StateLock::acquire() {
  if (auto st = mkdirAll(paths::kVarRunDir); !st) return std::unexpected(st.error());
  const std::string path = paths::kLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return err("open " + path + ": " + errnoText(errno));
  // A second invocation waits here for the first to finish.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return err("lock " + path + ": " + errnoText(e));
  }
  return StateLock(fd);
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace tovrask
