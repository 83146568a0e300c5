#include "apply/config_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "generator/generator.h"
#include "model/uci.h"
#include "platform/files.h"
#include "platform/process.h"
#include "subscription/cache.h"

namespace tovrask {

namespace {

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// Receives the serialiser's output and writes it to a descriptor through a
// fixed buffer. The document of a large router runs to megabytes: building
// it as one string first would double the memory and the copying. <, > and
// & can only occur inside JSON strings, so escaping them in the stream gives
// exactly what jsonDump gives.
class FdSink final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  void write_character(char c) override { write_characters(&c, 1); }

  void write_characters(const char* s, std::size_t n) override {
    const char* end = s + n;
    while (s < end) {
      const char* run = s;
      while (s < end && *s != '<' && *s != '>' && *s != '&') ++s;
      append(run, static_cast<size_t>(s - run));
      if (s < end) {
        append(*s == '<' ? "\\u003c" : *s == '>' ? "\\u003e" : "\\u0026", 6);
        ++s;
      }
    }
  }

  // Writes what is buffered; returns the first write error (0 for none).
  int finish() {
    drain();
    return errno_;
  }

 private:
  static constexpr size_t kSize = 64 * 1024;

  void append(const char* p, size_t n) {
    while (n > 0) {
      if (used_ == kSize) drain();
      size_t k = std::min(n, kSize - used_);
      std::memcpy(buf_ + used_, p, k);
      used_ += k;
      p += k;
      n -= k;
    }
  }

  void drain() {
    size_t off = 0;
    while (off < used_ && errno_ == 0) {
      ssize_t w = ::write(fd_, buf_ + off, used_ - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        errno_ = errno;
      } else {
        off += static_cast<size_t>(w);
      }
    }
    used_ = 0;
  }

  int fd_;
  int errno_ = 0;
  size_t used_ = 0;
  char buf_[kSize];
};

int streamTo(int fd, const Json& v, std::string_view trailer) {
  auto sink = std::make_shared<FdSink>(fd);
  nlohmann::detail::serializer<Json> ser(sink, ' ', nlohmann::json::error_handler_t::replace);
  ser.dump(v, true, false, 2);
  sink->write_characters(trailer.data(), trailer.size());
  return sink->finish();
}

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

Status streamJSON(int fd, const Json& v, std::string_view trailer) {
  if (int e = streamTo(fd, v, trailer)) return err("write: " + errnoText(e));
  return {};
}

// The same steps as writeFileAtomic, with the document streamed into the
// .tmp file instead of passed as one string.
Status writeJSON(const std::string& path, const Json& cfg) {
  if (auto st = mkdirAll(dirName(path)); !st) return st;
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return err("open " + tmp + ": " + errnoText(errno));
  int e = streamTo(fd, cfg, {});
  std::string op = "write";
  if (e == 0 && ::fsync(fd) != 0) {
    e = errno;
    op = "sync";
  }
  if (::close(fd) != 0 && e == 0) {
    e = errno;
    op = "close";
  }
  if (e != 0) {
    ::unlink(tmp.c_str());
    return err(op + " " + tmp + ": " + errnoText(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    ::unlink(tmp.c_str());
    return err("rename " + tmp + " " + path + ": " + errnoText(e));
  }
  return {};
}

std::string testConfigDir() { return cleanPath(tempDir()); }

Status TestConfig(const Json& cfg) {
  std::string dir = testConfigDir();
  if (auto st = mkdirAll(dir); !st) return st;
  // The temporary directory is usually world-writable: the copy gets a fresh
  // random name, created exclusively and never through a symlink, instead of
  // a fixed name that another user could plant.
  auto path = createTemp(dir, "tovrask-test-*.json", jsonDump(cfg, JsonStyle::Indented));
  if (!path) return std::unexpected(path.error());
  RunResult r = runCombined({"xray", "-test", "-c", *path});
  (void)removeFile(*path);
  if (!r.ok()) return err("xray -test failed: " + r.failure + "\n" + r.output);
  return {};
}

Status reloadXray() {
  std::string service = lookPath("service");
  if (!service.empty()) {
    RunResult r = runCombined({service, "xray", "reload"});
    if (!r.ok()) return err("service xray reload: " + r.failure + "\n" + r.output);
    return {};
  }
  RunResult r = runCombined({"/etc/init.d/xray", "reload"});
  if (!r.ok()) return err("init reload: " + r.failure + "\n" + r.output);
  return {};
}

}  // namespace tovrask
