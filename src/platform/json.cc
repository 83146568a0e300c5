#include "platform/json.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tovrask {

namespace {

// Receives the serialiser's output and escapes <, > and & on the way. They
// can only occur inside JSON strings, so escaping them in the stream is exact.
template <class Out>
class EscapingSink final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit EscapingSink(Out& out) : out_(out) {}

  void write_character(char c) override { write_characters(&c, 1); }

  void write_characters(const char* s, std::size_t n) override {
    const char* end = s + n;
    while (s < end) {
      const char* run = s;
      while (s < end && *s != '<' && *s != '>' && *s != '&') ++s;
      out_.append(run, static_cast<size_t>(s - run));
      if (s < end) {
        out_.append(*s == '<' ? "\\u003c" : *s == '>' ? "\\u003e" : "\\u0026", 6);
        ++s;
      }
    }
  }

 private:
  Out& out_;
};

// A fixed buffer in front of a descriptor; remembers the first write error.
class FdBuffer {
 public:
  explicit FdBuffer(int fd) : fd_(fd) {}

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

  int finish() {
    drain();
    return errno_;
  }

 private:
  static constexpr size_t kSize = 64 * 1024;

  void drain() {
    size_t off = 0;
    while (off < used_ && errno_ == 0) {
      ssize_t w = ::write(fd_, buf_ + off, used_ - off);
      if (w < 0) {
        if (errno != EINTR) errno_ = errno;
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

template <class J, class Out>
void serialise(const J& v, JsonStyle style, Out& out) {
  auto sink = std::make_shared<EscapingSink<Out>>(out);
  nlohmann::detail::serializer<J> ser(sink, ' ', nlohmann::json::error_handler_t::replace);
  if (style == JsonStyle::Indented) {
    ser.dump(v, true, false, 2);
  } else {
    ser.dump(v, false, false, 0);
  }
}

template <class J>
std::string dumpAny(const J& v, JsonStyle style) {
  std::string out;
  serialise(v, style, out);
  return out;
}

template <class J>
Result<J> parseAny(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
}

}  // namespace

std::string jsonDump(const Json& v, JsonStyle style) { return dumpAny(v, style); }
std::string jsonDump(const OrderedJson& v, JsonStyle style) { return dumpAny(v, style); }

int jsonWriteFd(int fd, const Json& v, JsonStyle style, std::string_view trailer) {
  auto buf = std::make_unique<FdBuffer>(fd);
  serialise(v, style, *buf);
  buf->append(trailer.data(), trailer.size());
  return buf->finish();
}

Result<Json> jsonParse(std::string_view text) { return parseAny<Json>(text); }
Result<OrderedJson> jsonParseOrdered(std::string_view text) { return parseAny<OrderedJson>(text); }

}  // namespace tovrask
