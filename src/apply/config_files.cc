#include "apply/config_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>

#include "generator/generator.h"
#include "model/uci.h"
#include "platform/files.h"
#include "platform/process.h"
#include "subscription/cache.h"

namespace tovrask {

namespace {

// Lexical clean of a path: repeated and trailing slashes, "." and ".."
// elements resolved without touching the file system.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

Result<Json> GenerateConfig() {
  auto m = ReadUCI();
  if (!m) return std::unexpected(m.error());
  loadCacheNodesInto(*m);
  return BuildConfig(*m);
}

// Streamed into the .tmp file: the document of a large router runs to
// megabytes, and building it as one string first would double the memory.
Status writeJSON(const std::string& path, const Json& cfg) {
  if (auto st = mkdirAll(dirName(path)); !st) return st;
  return writeFileAtomicWith(path, 0644, [&](int fd) {
    return jsonWriteFd(fd, cfg, JsonStyle::Indented);
  });
}

std::string testConfigDir() { return cleanPath(tempDir()); }

// A `test` killed during validation leaves its copy behind. Copies of ours
// (our user, a plain file, not a link) older than the validation limit can
// belong to no live run any more and are removed.
void removeStaleTestCopies(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  time_t cutoff = ::time(nullptr) - effectiveTimeout(kSlowProgramTimeout) - 5;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("tovrask-test-") || !name.ends_with(".json")) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtime >= cutoff) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

Status TestConfig(const Json& cfg) {
  std::string dir = testConfigDir();
  if (auto st = mkdirAll(dir); !st) return st;
  removeStaleTestCopies(dir);
  // The temporary directory is usually world-writable: the copy gets a fresh
  // random name, created exclusively and never through a symlink, instead of
  // a fixed name that another user could plant.
  auto path = createTemp(dir, "tovrask-test-*.json", jsonDump(cfg, JsonStyle::Indented));
  if (!path) return std::unexpected(path.error());
  RunResult r = runCombined({"xray", "-test", "-c", *path}, kSlowProgramTimeout);
  (void)removeFile(*path);
  if (!r.ok()) return err("xray -test failed: " + r.failure + "\n" + r.output);
  return {};
}

Status reloadXray() {
  std::string service = lookPath("service");
  if (!service.empty()) {
    RunResult r = runCombined({service, "xray", "reload"}, kSlowProgramTimeout);
    if (!r.ok()) return err("service xray reload: " + r.failure + "\n" + r.output);
    return {};
  }
  RunResult r = runCombined({"/etc/init.d/xray", "reload"}, kSlowProgramTimeout);
  if (!r.ok()) return err("init reload: " + r.failure + "\n" + r.output);
  return {};
}

}  // namespace tovrask
