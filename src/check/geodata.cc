#include "check/geodata.h"

#include <memory>

#include "platform/files.h"

namespace tovrask {

namespace {

// A descriptor read a buffer at a time, as a stream of bytes.
class ByteReader {
 public:
  explicit ByteReader(int fd) : fd_(fd) {}

  // No byte is left.
  bool atEnd() { return !fill(); }

  bool byte(unsigned char& c) {
    if (!fill()) return false;
    c = static_cast<unsigned char>(buf_[pos_++]);
    ++offset_;
    return true;
  }

  // A base-128 varint of at most 10 bytes; false at the end of the data or
  // on a longer one (then `tooLong`).
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      unsigned char c;
      if (!byte(c)) return false;
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) return true;
    }
    tooLong_ = true;
    return false;
  }

  bool skip(uint64_t n) {
    while (n > 0) {
      if (!fill()) return false;
      size_t take = len_ - pos_ < n ? len_ - pos_ : static_cast<size_t>(n);
      pos_ += take;
      offset_ += take;
      n -= take;
    }
    return true;
  }

  bool text(uint64_t n, std::string& out) {
    out.clear();
    for (uint64_t i = 0; i < n; ++i) {
      unsigned char c;
      if (!byte(c)) return false;
      out += static_cast<char>(c);
    }
    return true;
  }

  uint64_t offset() const { return offset_; }
  // The last failure was the end of the data (not a malformed varint or a
  // failed read).
  bool ranOut() const { return !tooLong_ && readErr_ == 0; }

 private:
  bool fill() {
    if (pos_ < len_) return true;
    if (eof_) return false;
    ssize_t n = readSome(fd_, buf_, sizeof buf_);
    if (n <= 0) {
      eof_ = true;
      if (n < 0) readErr_ = 1;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }

  int fd_;
  char buf_[65536];
  size_t pos_ = 0, len_ = 0;
  uint64_t offset_ = 0;
  bool eof_ = false, tooLong_ = false;
  int readErr_ = 0;
};

constexpr uint64_t kCodeField = (1 << 3) | 2;  // field 1, length-delimited

bool printableCode(const std::string& s) {
  for (char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Why the walk stopped, in words, after `entries` good entries, in the
// entry that begins at byte `at`.
std::string fault(uint64_t at, size_t entries, bool ranOut) {
  if (entries == 0) return "not a data file";
  std::string n = std::to_string(entries) + (entries == 1 ? " entry" : " entries");
  if (ranOut) return "truncated after " + n;
  return "damaged after " + n + " (at byte " + std::to_string(at) + ")";
}

}  // namespace

GeoCodes geoReadCodes(System& sys, const std::string& path) {
  GeoCodes g;
  int fd = sys.openRead(path, true);
  if (fd < 0) {
    g.missing = !sys.fileExists(path);
    g.problem = g.missing ? "missing" : "cannot be opened";
    return g;
  }
  auto reader = std::make_unique<ByteReader>(fd);  // its buffer is large for a stack
  ByteReader& r = *reader;
  if (r.atEnd()) {
    closeFd(fd);
    g.problem = "empty: not a data file";
    return g;
  }
  std::string code;
  while (!r.atEnd()) {
    const uint64_t at = r.offset();
    uint64_t tag, len, codeTag, codeLen;
    if (!r.varint(tag)) {
      g.problem = fault(at, g.entries, r.ranOut());
      break;
    }
    if (tag != kCodeField) {  // the list holds nothing but entries
      g.problem = fault(at, g.entries, false);
      break;
    }
    if (!r.varint(len)) {
      g.problem = fault(at, g.entries, r.ranOut());
      break;
    }
    const uint64_t start = r.offset();
    if (!r.varint(codeTag) || !r.varint(codeLen)) {
      g.problem = fault(at, g.entries, r.ranOut());
      break;
    }
    const uint64_t head = r.offset() - start;
    if (codeTag != kCodeField || codeLen == 0 || codeLen > kGeoMaxCode || head + codeLen > len) {
      g.problem = fault(at, g.entries, false);
      break;
    }
    if (!r.text(codeLen, code)) {
      g.problem = fault(at, g.entries, r.ranOut());
      break;
    }
    if (!printableCode(code)) {
      g.problem = fault(at, g.entries, false);
      break;
    }
    // The rest of the entry (its domains or networks) is not needed.
    if (!r.skip(len - head - codeLen)) {
      g.problem = fault(at, g.entries, r.ranOut());
      break;
    }
    g.codes.insert(upper(code));
    if (++g.entries >= kGeoMaxEntries) {
      g.problem = "more than " + std::to_string(kGeoMaxEntries) + " entries";
      break;
    }
  }
  closeFd(fd);
  return g;
}

}  // namespace tovrask
