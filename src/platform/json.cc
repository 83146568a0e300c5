#include "platform/json.h"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "platform/files.h"
#include "platform/text.h"

namespace tovrask {

namespace {

// Escapes <, > and & in text the library wrote. They can only occur inside
// JSON strings, so escaping them in the stream is exact.
template <class Out>
void appendEscapingMarkup(Out& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '<' && *p != '>' && *p != '&') ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p < end) {
      out.append(*p == '<' ? "\\u003c" : *p == '>' ? "\\u003e" : "\\u0026", 6);
      ++p;
    }
  }
}

// Growing string output.
class StringOut {
 public:
  explicit StringOut(std::string& s) : s_(s) {}
  void append(const char* p, size_t n) { s_.append(p, n); }
  void put(char c) { s_.push_back(c); }

 private:
  std::string& s_;
};

// Copies n <= 32 bytes with moves of fixed sizes (two that may overlap),
// which the compiler writes inline: the writer appends a million pieces of
// a few bytes to a document, and musl's memcpy (rep movs) costs tens of
// cycles to start each; it was a fifth of gen's time on the router builds.
inline void copySmall(char* d, const char* s, size_t n) {
  if (n >= 16) {
    std::memcpy(d, s, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(d, s, 2);
    std::memcpy(d + n - 2, s + n - 2, 2);
  } else if (n == 1) {
    *d = *s;
  }
}

// A fixed buffer in front of a descriptor; remembers the first write error.
class FdBuffer {
 public:
  explicit FdBuffer(int fd) : fd_(fd) {}

  void append(const char* p, size_t n) {
    if (n == 0) return;  // p may be null then (an empty trailer)
    if (n <= kSize - used_) {
      if (n <= 32) {
        copySmall(buf_ + used_, p, n);
      } else {
        std::memcpy(buf_ + used_, p, n);
      }
      used_ += n;
      return;
    }
    while (n > 0) {
      if (used_ == kSize) drain();
      size_t k = std::min(n, kSize - used_);
      std::memcpy(buf_ + used_, p, k);
      used_ += k;
      p += k;
      n -= k;
    }
  }

  void put(char c) {
    if (used_ == kSize) drain();
    buf_[used_++] = c;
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

// Bytes of a string that cannot be copied as they are: ASCII that needs an
// escape (controls, ", \, <, >, &) is 1, the lead of a multi-byte sequence
// (or a stray byte) is 2, everything else 0.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (int c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Writes the library's text for a JSON document without going through its
// per-character output adapter (a virtual call per byte), which made writing
// the generated configuration the slowest part of gen. The text is the same
// as the library's dump with 2-space indentation, ensure_ascii off and
// invalid UTF-8 replaced, plus <, > and & escaped; floats and the rare other
// kinds are still formatted by the library. Spliced values (JsonSplice) are
// generated in place.
template <class J, class Out>
class Writer {
 public:
  Writer(Out& out, bool pretty, std::span<const JsonSplice> splices = {})
      : out_(out), pretty_(pretty), splices_(splices) {}

  void value(const J& v, unsigned indent) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::object:
        object(v.template get_ref<const typename J::object_t&>(), indent);
        return;
      case value_t::array:
        array(v.template get_ref<const typename J::array_t&>(), indent);
        return;
      case value_t::string:
        string(v.template get_ref<const typename J::string_t&>());
        return;
      case value_t::boolean:
        if (v.template get<bool>()) {
          out_.append("true", 4);
        } else {
          out_.append("false", 5);
        }
        return;
      case value_t::null:
        if constexpr (std::is_same_v<J, Json>) {
          for (const JsonSplice& s : splices_) {
            if (s.at == &v) return spliced(s, indent);
          }
        }
        out_.append("null", 4);
        return;
      case value_t::number_integer:
        integer(v.template get<typename J::number_integer_t>());
        return;
      case value_t::number_unsigned:
        integer(v.template get<typename J::number_unsigned_t>());
        return;
      default:
        library(v, indent);
        return;
    }
  }

  // A string value alone (jsonAppendString).
  void quoted(std::string_view s) { string(s); }

 private:
  // The list of a splice, opened at its first element: without one it is null.
  class List final : public JsonListWriter {
   public:
    List(Writer& w, unsigned indent) : w_(w), indent_(indent) {}

    void element(const Json& v) override {
      open();
      w_.value(v, indent_ + 2);
    }
    void element(std::span<JsonMember> members) override {
      open();
      w_.members(members, indent_ + 2);
    }
    void close() {
      if (count_ == 0) {
        w_.out_.append("null", 4);
        return;
      }
      if (w_.pretty_) w_.newline(indent_);
      w_.out_.put(']');
    }

   private:
    void open() {
      w_.out_.put(count_++ == 0 ? '[' : ',');
      if (w_.pretty_) w_.newline(indent_ + 2);
    }

    Writer& w_;
    unsigned indent_;
    size_t count_ = 0;
  };

  void spliced(const JsonSplice& s, unsigned indent) {
    List list(*this, indent);
    s.write(list);
    list.close();
  }

  // An object written from parts, in the key order of a std::map.
  void members(std::span<JsonMember> ms, unsigned indent) {
    if (ms.empty()) {
      out_.append("{}", 2);
      return;
    }
    std::sort(ms.begin(), ms.end(), [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
    out_.put('{');
    unsigned inner = indent + 2;
    bool first = true;
    for (const JsonMember& m : ms) {
      if (!first) out_.put(',');
      first = false;
      if (pretty_) newline(inner);
      string(m.key);
      if (pretty_) {
        out_.append(": ", 2);
      } else {
        out_.put(':');
      }
      if (m.value) {
        value(*m.value, inner);
      } else {
        text(m.text, inner);
      }
    }
    if (pretty_) newline(indent);
    out_.put('}');
  }

  // Text that jsonDump gave for a value, moved to `indent`: its line breaks
  // stand only between tokens (strings escape theirs), and each one takes
  // the extra indentation.
  void text(std::string_view t, unsigned indent) {
    size_t from = 0;
    for (size_t nl; (nl = t.find('\n', from)) != std::string_view::npos; from = nl + 1) {
      out_.append(t.data() + from, nl - from);
      newline(indent);
    }
    out_.append(t.data() + from, t.size() - from);
  }

  void object(const typename J::object_t& o, unsigned indent) {
    if (o.empty()) {
      out_.append("{}", 2);
      return;
    }
    out_.put('{');
    unsigned inner = indent + 2;
    bool first = true;
    for (const auto& [key, val] : o) {
      if (!first) out_.put(',');
      first = false;
      if (pretty_) newline(inner);
      string(key);
      if (pretty_) {
        out_.append(": ", 2);
      } else {
        out_.put(':');
      }
      value(val, inner);
    }
    if (pretty_) newline(indent);
    out_.put('}');
  }

  void array(const typename J::array_t& a, unsigned indent) {
    if (a.empty()) {
      out_.append("[]", 2);
      return;
    }
    out_.put('[');
    unsigned inner = indent + 2;
    bool first = true;
    for (const J& val : a) {
      if (!first) out_.put(',');
      first = false;
      if (pretty_) newline(inner);
      value(val, inner);
    }
    if (pretty_) newline(indent);
    out_.put(']');
  }

  void newline(unsigned indent) {
    static constexpr char kSpaces[] = "\n                                                               ";
    constexpr unsigned kMax = sizeof kSpaces - 2;
    if (indent <= kMax) {
      out_.append(kSpaces, indent + 1);
      return;
    }
    out_.append(kSpaces, kMax + 1);
    for (indent -= kMax; indent > kMax; indent -= kMax) out_.append(kSpaces + 1, kMax);
    out_.append(kSpaces + 1, indent);
  }

  template <class Int>
  void integer(Int n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
  }

  void string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    out_.put('"');
    size_t run = 0;
    size_t i = 0;
    while (i < n) {
      uint8_t cls = kByteClass[p[i]];
      if (cls == 0) {
        ++i;
        continue;
      }
      if (cls == 2) {
        size_t bad = 0;
        size_t len = utf8Sequence(p + i, n - i, &bad);
        if (len != 0) {
          i += len;
          continue;
        }
        out_.append(s.data() + run, i - run);
        out_.append("\xEF\xBF\xBD", 3);
        i += bad;
        run = i;
        continue;
      }
      out_.append(s.data() + run, i - run);
      char c = static_cast<char>(p[i]);
      switch (c) {
        case '"':
          out_.append("\\\"", 2);
          break;
        case '\\':
          out_.append("\\\\", 2);
          break;
        case '\b':
          out_.append("\\b", 2);
          break;
        case '\f':
          out_.append("\\f", 2);
          break;
        case '\n':
          out_.append("\\n", 2);
          break;
        case '\r':
          out_.append("\\r", 2);
          break;
        case '\t':
          out_.append("\\t", 2);
          break;
        default: {
          // Controls and the markup characters, as \u00XX in lower case.
          char esc[6] = {'\\', 'u', '0', '0', kHex[p[i] >> 4], kHex[p[i] & 0xF]};
          out_.append(esc, 6);
          break;
        }
      }
      ++i;
      run = i;
    }
    out_.append(s.data() + run, n - run);
    out_.put('"');
  }

  // Floats (and kinds a document never holds) in the library's own format.
  void library(const J& v, unsigned indent) {
    scratch_.clear();
    nlohmann::detail::serializer<J> ser(nlohmann::detail::output_adapter<char>(scratch_), ' ',
                                        nlohmann::json::error_handler_t::replace);
    ser.dump(v, pretty_, false, pretty_ ? 2 : 0, indent);
    appendEscapingMarkup(out_, scratch_);
  }

  Out& out_;
  bool pretty_;
  std::span<const JsonSplice> splices_;
  std::string scratch_;
};

// Compares the text against what a descriptor reads, a buffer at a time:
// whether a document equals a file is known without holding either whole.
// The first difference ends the writing (Differs): the rest of a changed
// document is not serialised for nothing.
class CompareOut {
 public:
  struct Differs {};

  explicit CompareOut(int fd) : fd_(fd) {}

  void append(const char* p, size_t n) {
    while (n > 0) {
      if (pos_ == len_ && !refill()) throw Differs{};
      size_t k = std::min(n, len_ - pos_);
      if (std::memcmp(buf_ + pos_, p, k) != 0) throw Differs{};
      pos_ += k;
      p += k;
      n -= k;
    }
  }
  void put(char c) { append(&c, 1); }

  // Equal when every byte matched and the file has nothing more.
  bool finish() { return pos_ == len_ && !refill(); }

 private:
  static constexpr size_t kSize = 64 * 1024;

  bool refill() {
    ssize_t n;
    while ((n = ::read(fd_, buf_, kSize)) < 0 && errno == EINTR) {
    }
    pos_ = 0;
    len_ = n > 0 ? static_cast<size_t>(n) : 0;
    return len_ > 0;
  }

  int fd_;
  size_t pos_ = 0, len_ = 0;
  char buf_[kSize];
};

template <class J, class Out>
void serialise(const J& v, JsonStyle style, Out& out, std::span<const JsonSplice> splices = {}) {
  Writer<J, Out>(out, style == JsonStyle::Indented, splices).value(v, 0);
}

template <class J>
std::string dumpAny(const J& v, JsonStyle style, std::span<const JsonSplice> splices = {}) {
  std::string s;
  StringOut out(s);
  serialise(v, style, out, splices);
  return s;
}

template <class J>
Result<J> parseAny(std::string_view text) {
  if (jsonNestsTooDeep(text)) {
    return err("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
}

}  // namespace

// Whether `text` nests arrays and objects deeper than kMaxJsonDepth. Checked
// before the library reads it: its parser would first build the whole tree
// (a reply of a million brackets costs a hundred megabytes), and copying,
// comparing or writing such a tree recurses once per level until the stack
// runs out. Hand-written: the library has no depth limit. Brackets inside strings do not count; text that is
// not JSON at all is left for the parser to refuse.
bool jsonNestsTooDeep(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string jsonDump(const Json& v, JsonStyle style, std::span<const JsonSplice> splices) {
  return dumpAny(v, style, splices);
}
std::string jsonDump(const OrderedJson& v, JsonStyle style) { return dumpAny(v, style); }

void jsonAppendString(std::string& out, std::string_view s) {
  StringOut o(out);
  Writer<Json, StringOut>(o, false).quoted(s);
}

int jsonWriteFd(int fd, const Json& v, JsonStyle style, std::string_view trailer,
                std::span<const JsonSplice> splices) {
  auto buf = std::make_unique<FdBuffer>(fd);
  serialise(v, style, *buf, splices);
  buf->append(trailer.data(), trailer.size());
  return buf->finish();
}

bool jsonSameAsFile(const Json& v, JsonStyle style, const std::string& path,
                    std::span<const JsonSplice> splices) {
  auto fd = openRegular(path, false);
  if (!fd) return false;
  bool same = jsonSameAsFd(v, style, *fd, splices);
  ::close(*fd);
  return same;
}

bool jsonSameAsFd(const Json& v, JsonStyle style, int fd, std::span<const JsonSplice> splices) {
  auto cmp = std::make_unique<CompareOut>(fd);
  bool same = false;
  try {
    serialise(v, style, *cmp, splices);
    same = cmp->finish();
  } catch (const CompareOut::Differs&) {
  }
  return same;
}

Result<Json> jsonParse(std::string_view text) { return parseAny<Json>(text); }
Result<OrderedJson> jsonParseOrdered(std::string_view text) { return parseAny<OrderedJson>(text); }

}  // namespace tovrask
