// Files: whole-file reads and writes, atomic replacement, directories.
// Error texts follow the form "open PATH: no such file or directory".
#pragma once

#include <sys/types.h>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tovrask {

// strerror in the lower-case form of the messages ("no such file or directory").
std::string errnoText(int e);

// Any file the user names (`gen --links FILE`, a pipe included).
Result<std::string> readFile(const std::string& path);

// Opens a file that another process writes, for reading, only when it is a
// regular file, and without waiting: a FIFO put in its place would hold
// open(2) until a writer came, before any time limit of ours had started. A
// FIFO, socket, device or directory is refused ("open PATH: not a regular
// file"), and so is a symlink unless `followLinks`. Callers read a refusal
// as a missing file. The descriptor is the caller's to close.
Result<int> openRegular(const std::string& path, bool followLinks);

// The content of a file that carries state between invocations, opened as
// openRegular does without following a symlink planted in its place ("too
// many levels of symbolic links").
Result<std::string> readStateFile(const std::string& path);

// The same for a file of the user's that the program reads on every run
// (a ruleset's list file): a symlink is followed, the rest as above.
Result<std::string> readRegularFile(const std::string& path);

// Creates or truncates `path` and writes `data`; a new file gets `mode`.
Status writeFile(const std::string& path, const std::string& data, mode_t mode = 0644);

// Writes a temporary file of its own beside `path` (created exclusively, never
// through a symlink), then renames it over `path`: readers see the old or the
// new content, never a part, also with several writers at once.
Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode = 0644);

// The same, with the content produced by `write` on the open descriptor; it
// returns the errno of a failed write, or 0.
//
// The temporary is locked (flock) by its writer while open, and a
// successful write removes the temporaries of the same file that no writer
// holds any more (left by one that was killed). A name too long to take the
// temporary's additions gets a shortened one.
Status writeFileAtomicWith(const std::string& path, mode_t mode, const std::function<int(int fd)>& write);

// Creates `path` with `data` unless it exists: the content is written to a
// temporary beside it and linked into place, so the file appears whole, and
// of several creators exactly one succeeds. True when this call created it,
// false when the file was there already.
Result<bool> createFileExclusive(const std::string& path, const std::string& data, mode_t mode);

// Creates a directory and its parents with mode 0755.
Status mkdirAll(const std::string& path);

bool fileExists(const std::string& path);

// Removes a file; a missing file is not an error.
Status removeFile(const std::string& path);

Status renameFile(const std::string& from, const std::string& to);

// Absolute path of the running executable.
Result<std::string> selfExe();

// Creates a new file with a unique name from `pattern` (its last "*" replaced
// by random characters) in `dir`, refusing to follow a symlink or reuse an
// existing name: `dir` may be world-writable. Returns the path.
Result<std::string> createTemp(const std::string& dir, const std::string& pattern, const std::string& data);

// The directory for temporary files: $TMPDIR, or /tmp when unset or empty.
std::string tempDir();

std::string dirName(const std::string& path);

// On descriptors handed out by System::openRead and writeFileAtomicWith:
// the errno of a failed write of all of `data`, or 0; one read(2) retried
// on EINTR; close.
int writeAll(int fd, std::string_view data);
ssize_t readSome(int fd, char* buf, size_t size);
void closeFd(int fd);

}  // namespace tovrask
