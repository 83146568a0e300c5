// JSON text with the values that the reader cannot hold replaced, for files
// read field by field: one such value must cost its own field, not the file.
#pragma once

#include <streambuf>
#include <string>
#include <string_view>

namespace tovrask {

// Reads from `source` and passes the text on unchanged, except:
//   - a number that no double holds (1e400, an integer of 400 digits)
//     becomes null;
//   - a \u escape of a lone UTF-16 surrogate (\ud800 without its pair)
//     becomes \ufffd, the replacement character.
// Both are well-formed JSON that the library's reader refuses outright.
// Malformed text stays malformed: the reader still refuses it. Works a
// buffer at a time, so a large file is never held whole.
class JsonRepairBuf final : public std::streambuf {
 public:
  explicit JsonRepairBuf(std::streambuf& source) : source_(source) {}

 protected:
  int_type underflow() override;

 private:
  enum class State { Outside, Number, String, Escape, Surrogate };

  void feedChunk(const char* p, const char* end);
  void feed(char c);
  void endNumber();
  void endSurrogate(char c);

  std::streambuf& source_;
  State state_ = State::Outside;
  std::string pending_;  // the number or escape being read
  std::string out_;      // what the reader gets next
  bool eof_ = false;
};

// A read-only streambuf over text held elsewhere (JsonRepairBuf's source
// for text already in memory).
class ViewBuf final : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view text) {
    char* p = const_cast<char*>(text.data());  // never written: get area only
    setg(p, p, p + text.size());
  }
};

}  // namespace tovrask
