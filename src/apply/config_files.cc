#include "apply/config_files.h"

#include "generator/generator.h"
#include "platform/files.h"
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

Result<GenConfig> GenerateConfig(System& sys) {
  auto m = ReadModelWithNodes(sys);
  if (!m) return std::unexpected(m.error());
  return BuildConfig(*m);
}

// Streamed into the .tmp file: the document of a large router runs to
// megabytes, and building it as one string first would double the memory.
Status writeJSON(System& sys, const std::string& path, const Json& cfg) {
  if (auto st = sys.mkdirAll(dirName(path)); !st) return st;
  return sys.writeFileAtomicWith(path, 0644,
                                 [&](int fd) { return jsonWriteFd(fd, cfg, JsonStyle::Indented); });
}

bool sameJSONAsFile(System& sys, const std::string& path, const Json& cfg) {
  int fd = sys.openRead(path, false);
  if (fd < 0) return false;
  bool same = jsonSameAsFd(cfg, JsonStyle::Indented, fd);
  closeFd(fd);
  return same;
}

std::string testConfigDir() { return cleanPath(tempDir()); }

Status TestConfig(System& sys, const Json& cfg) {
  std::string dir = testConfigDir();
  if (auto st = sys.mkdirAll(dir); !st) return st;
  // A `test` killed during validation leaves its copy behind. Copies of ours
  // older than the validation limit can belong to no live run any more.
  sys.removeStaleFiles(dir, "tovrask-test-", ".json",
                       sys.nowUnix() - effectiveTimeout(kSlowProgramTimeout) - 5);
  // The temporary directory is usually world-writable: the copy gets a fresh
  // random name, created exclusively and never through a symlink, instead of
  // a fixed name that another user could plant.
  auto path = sys.createTemp(dir, "tovrask-test-*.json", jsonDump(cfg, JsonStyle::Indented));
  if (!path) return std::unexpected(path.error());
  RunResult r = sys.runCombined({"xray", "-test", "-c", *path}, kSlowProgramTimeout);
  (void)sys.removeFile(*path);
  if (!r.ok()) return std::unexpected(r.error("xray -test failed"));
  return {};
}

Status reloadXray(System& sys) {
  std::string service = sys.lookPath("service");
  if (!service.empty()) {
    RunResult r = sys.runCombined({service, "xray", "reload"}, kSlowProgramTimeout);
    if (!r.ok()) return std::unexpected(r.error("service xray reload"));
    return {};
  }
  RunResult r = sys.runCombined({"/etc/init.d/xray", "reload"}, kSlowProgramTimeout);
  if (!r.ok()) return std::unexpected(r.error("init reload"));
  return {};
}

}  // namespace tovrask
