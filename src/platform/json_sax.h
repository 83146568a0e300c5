// A reader of JSON text that hands its values to a SAX handler of the
// library's kind, for files read field by field (the subscription caches).
#pragma once

#include <streambuf>

#include "platform/json.h"

namespace tovrask {

// Reads the text of `source` and calls `sax` as the library's sax_parse
// does: the same grammar (a UTF-8 byte order mark skipped, ASCII white
// space, strictly one value, well-formed UTF-8 in strings), the same events
// (integers as number_integer when negative, number_unsigned otherwise,
// number_float when no 64-bit integer holds them) and the same end: false
// at malformed text or when a handler returns false, true otherwise.
// Except where the library would refuse a file for one value it cannot
// hold: a number no double holds (1e400, an integer of 400 digits) is a
// null, a \u escape of a lone UTF-16 surrogate is U+FFFD, and so is each
// maximal subpart of an ill-formed UTF-8 sequence in a string (Unicode's
// recommended practice: "\xE2\x82" one U+FFFD, "\xED\xA0\x80" three), so
// that such a value costs its own field, not the file.
//
// Hand-written: the library's reader stops at those values, and it copies
// every character into buffers of its own one at a time, which made reading
// a cache of 40,000 nodes a third of `sub update`. Reads a buffer at a time
// and nests without recursion: neither the size nor the depth of the text
// costs more than its strings.
bool jsonSaxRead(std::streambuf& source, nlohmann::json_sax<Json>& sax);

// A read-only streambuf over text held elsewhere (the source for text
// already in memory).
class ViewBuf final : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view text) {
    char* p = const_cast<char*>(text.data());  // never written: get area only
    setg(p, p, p + text.size());
  }
};

// A read-only streambuf over an open descriptor, a buffer at a time; it
// closes the descriptor when destroyed. A read error ends the input.
class FdBuf final : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}
  FdBuf(const FdBuf&) = delete;
  FdBuf& operator=(const FdBuf&) = delete;
  ~FdBuf() override;

 protected:
  int_type underflow() override;

 private:
  int fd_;
  char buf_[64 * 1024];
};

}  // namespace tovrask
