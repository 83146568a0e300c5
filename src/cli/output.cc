#include "cli/output.h"

#include <unistd.h>
#include <cerrno>

namespace tovrask {

namespace {

void writeAllFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed pipe: nothing more can be reported anyway
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view s) { writeAllFd(1, s); }
void writeStderr(std::string_view s) { writeAllFd(2, s); }

int fail(const Error& e) {
  writeStderr("error: " + e.message + "\n");
  return 1;
}

void warn(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "warning: " + line + "\n";
  writeStderr(text);
}

int errWrap(const Status& st) { return st ? 0 : fail(st.error()); }

int emit(const Result<std::string>& b) {
  if (!b) return fail(b.error());
  // Two writes rather than a copy with the newline: documents run to
  // megabytes (nodes, gen), and a copy that size costs more than a write.
  writeStdout(*b);
  writeStdout("\n");
  return 0;
}

}  // namespace tovrask
