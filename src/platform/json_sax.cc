#include "platform/json_sax.h"

#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/text.h"

namespace tovrask {

FdBuf::~FdBuf() {
  if (fd_ >= 0) ::close(fd_);
}

FdBuf::int_type FdBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  ssize_t n;
  while ((n = ::read(fd_, buf_, sizeof buf_)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return traits_type::eof();
  setg(buf_, buf_, buf_ + n);
  return traits_type::to_int_type(*gptr());
}

namespace {

constexpr size_t kChunk = 64 * 1024;

bool isDigit(int c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hexadecimal digits at p, or -1.
int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text of the source a buffer at a time; [p, end) is what is visible.
class Input {
 public:
  explicit Input(std::streambuf& source) : source_(source), buf_(std::make_unique<char[]>(kChunk)) {
    p = end = buf_.get();
  }

  // Whether n bytes are visible, reading more when needed. Inlined even
  // when optimising for size: called for nearly every byte outside strings.
  [[gnu::always_inline]] bool need(size_t n) { return static_cast<size_t>(end - p) >= n || fill(n); }
  // The next byte, or -1 at the end of the text.
  [[gnu::always_inline]] int peek() { return need(1) ? static_cast<unsigned char>(*p) : -1; }

  const char* p;
  const char* end;

 private:
  bool fill(size_t n) {
    size_t left = static_cast<size_t>(end - p);
    std::memmove(buf_.get(), p, left);
    p = buf_.get();
    end = p + left;
    while (!eof_ && left < n) {
      std::streamsize got = source_.sgetn(buf_.get() + left, static_cast<std::streamsize>(kChunk - left));
      if (got <= 0) {
        eof_ = true;
        break;
      }
      left += static_cast<size_t>(got);
      end = p + left;
    }
    return left >= n;
  }

  std::streambuf& source_;
  std::unique_ptr<char[]> buf_;
  bool eof_ = false;
};

class Reader {
 public:
  Reader(std::streambuf& source, nlohmann::json_sax<Json>& sax) : in_(source), sax_(sax) {}

  bool run() {
    // A byte order mark, as the library skips it.
    if (in_.peek() == 0xEF) {
      if (!in_.need(3) || std::memcmp(in_.p, "\xEF\xBB\xBF", 3) != 0) return false;
      in_.p += 3;
    }
    // Containers nest in `stack_`, never on the call stack: a text of a
    // million brackets costs a million bytes, not the process.
    bool expectValue = true;
    for (;;) {
      space();
      if (expectValue) {
        int c = in_.peek();
        if (c == '{' || c == '[') {
          ++in_.p;
          const bool object = c == '{';
          if (!(object ? sax_.start_object(kUnknownSize) : sax_.start_array(kUnknownSize))) return false;
          space();
          if (in_.peek() == (object ? '}' : ']')) {
            ++in_.p;
            if (!(object ? sax_.end_object() : sax_.end_array())) return false;
            expectValue = false;
            continue;
          }
          stack_.push_back(static_cast<char>(c));
          if (object && !memberKey()) return false;
          continue;
        }
        if (!scalar(c)) return false;
        expectValue = false;
        continue;
      }
      if (stack_.empty()) return in_.peek() < 0;  // exactly one value
      int c = in_.peek();
      if (c < 0) return false;
      ++in_.p;
      const bool object = stack_.back() == '{';
      if (c == ',') {
        if (object) {
          space();
          if (!memberKey()) return false;
        }
        expectValue = true;
        continue;
      }
      if (c != (object ? '}' : ']')) return false;
      stack_.pop_back();
      if (!(object ? sax_.end_object() : sax_.end_array())) return false;
    }
  }

 private:
  static constexpr size_t kUnknownSize = static_cast<size_t>(-1);

  void space() {
    for (;;) {
      while (in_.p < in_.end && (*in_.p == ' ' || *in_.p == '\t' || *in_.p == '\n' || *in_.p == '\r'))
        ++in_.p;
      if (in_.p < in_.end || !in_.need(1)) return;
    }
  }

  // A key and its colon.
  bool memberKey() {
    if (in_.peek() != '"') return false;
    ++in_.p;
    if (!string(text_) || !sax_.key(text_)) return false;
    space();
    if (in_.peek() != ':') return false;
    ++in_.p;
    return true;
  }

  bool scalar(int c) {
    switch (c) {
      case '"':
        ++in_.p;
        return string(text_) && sax_.string(text_);
      case 't':
        return word("true", 4) && sax_.boolean(true);
      case 'f':
        return word("false", 5) && sax_.boolean(false);
      case 'n':
        return word("null", 4) && sax_.null();
      default:
        return (c == '-' || isDigit(c)) && number();
    }
  }

  bool word(const char* w, size_t n) {
    if (!in_.need(n) || std::memcmp(in_.p, w, n) != 0) return false;
    in_.p += n;
    return true;
  }

  // The rest of a string after its opening quote, decoded into `out`.
  bool string(std::string& out) {
    out.clear();
    for (;;) {
      // Printable ASCII other than the quote and the backslash, in runs.
      const char* run = in_.p;
      while (in_.p < in_.end) {
        unsigned char b = static_cast<unsigned char>(*in_.p);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++in_.p;
      }
      out.append(run, static_cast<size_t>(in_.p - run));
      int c = in_.peek();
      if (c < 0 || c < 0x20) return false;  // cut short, or a raw control character
      if (c == '"') {
        ++in_.p;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        if (!sequence(out)) return false;
      }
    }
  }

  // A well-formed UTF-8 sequence (RFC 3629), as the library accepts them;
  // an ill-formed one (where the library would refuse the file) is one
  // U+FFFD for each maximal subpart, as the Unicode standard recommends:
  // the longest prefix that could have begun a well-formed sequence, or
  // one byte. Its bytes are never a quote or a backslash, so the string
  // ends where it did.
  bool sequence(std::string& out) {
    (void)in_.need(4);  // a sequence is at most 4 bytes; fewer at the end of the text
    size_t bad;
    size_t len = utf8Sequence(reinterpret_cast<const unsigned char*>(in_.p),
                              static_cast<size_t>(in_.end - in_.p), &bad);
    if (len == 0) {
      out.append("\xEF\xBF\xBD", 3);
      in_.p += bad;
      return true;
    }
    out.append(in_.p, len);
    in_.p += len;
    return true;
  }

  bool escape(std::string& out) {
    if (!in_.need(2)) return false;
    char e = in_.p[1];
    const char* plain = nullptr;
    switch (e) {
      case '"':
        plain = "\"";
        break;
      case '\\':
        plain = "\\";
        break;
      case '/':
        plain = "/";
        break;
      case 'b':
        plain = "\b";
        break;
      case 'f':
        plain = "\f";
        break;
      case 'n':
        plain = "\n";
        break;
      case 'r':
        plain = "\r";
        break;
      case 't':
        plain = "\t";
        break;
      case 'u':
        break;
      default:
        return false;
    }
    if (plain) {
      out += *plain;
      in_.p += 2;
      return true;
    }
    if (!in_.need(6)) return false;
    int unit = hex4(in_.p + 2);
    if (unit < 0) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A pair when the low half follows at once; a lone half is U+FFFD,
      // and whatever follows it is read on its own.
      if (in_.need(12) && in_.p[6] == '\\' && in_.p[7] == 'u') {
        int low = hex4(in_.p + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          appendUTF8(out, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                              (static_cast<uint32_t>(low) - 0xDC00));
          in_.p += 12;
          return true;
        }
      }
      appendUTF8(out, 0xFFFD);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      appendUTF8(out, 0xFFFD);
    } else {
      appendUTF8(out, static_cast<uint32_t>(unit));
    }
    in_.p += 6;
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    std::string& t = number_;
    t.clear();
    auto take = [&] { t += *in_.p++; };
    auto digits = [&] {
      if (!isDigit(in_.peek())) return false;
      while (isDigit(in_.peek())) take();
      return true;
    };
    if (in_.peek() == '-') take();
    if (in_.peek() == '0') {
      take();
    } else if (!digits()) {
      return false;
    }
    bool integer = true;
    if (in_.peek() == '.') {
      take();
      integer = false;
      if (!digits()) return false;
    }
    if (in_.peek() == 'e' || in_.peek() == 'E') {
      take();
      integer = false;
      if (in_.peek() == '+' || in_.peek() == '-') take();
      if (!digits()) return false;
    }
    const char* first = t.data();
    const char* last = first + t.size();
    if (integer) {
      if (t[0] == '-') {
        int64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return sax_.number_integer(v);
      } else {
        uint64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return sax_.number_unsigned(v);
      }
    }
    // As the library reads it; the program never changes the C locale, so
    // the decimal point is ".". One that no double holds is a null.
    double d = std::strtod(t.c_str(), nullptr);
    if (!std::isfinite(d)) return sax_.null();
    return sax_.number_float(d, t);
  }

  Input in_;
  nlohmann::json_sax<Json>& sax_;
  std::vector<char> stack_;
  std::string text_;
  std::string number_;
};

}  // namespace

bool jsonSaxRead(std::streambuf& source, nlohmann::json_sax<Json>& sax) { return Reader(source, sax).run(); }

}  // namespace tovrask
