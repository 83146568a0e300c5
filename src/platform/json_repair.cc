// Hand-written: the library's reader stops at the first value it cannot
// hold and offers no way to go on past it, so the text is mended before it
// reaches the reader. Only the lexical shape matters here (strings, escapes,
// number tokens); the structure is the reader's business.
#include "platform/json_repair.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tovrask {

namespace {

constexpr size_t kChunk = 64 * 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// What may stand in a number token (the grammar is checked at its end).
bool isNumberChar(char c) { return isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at the start of `s` (6 characters), or -1.
int escapeUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int v = 0;
  for (size_t i = 2; i < 6; ++i) {
    int h = hexValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isHigh(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumberToken(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    while (i < s.size() && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// Whether the reader holds the number: as a 64-bit integer, or as a finite
// double (the reader's fallback for integers out of range and fractions).
bool representable(const std::string& s) {
  const char* end = s.data() + s.size();
  if (s.find_first_of(".eE") == std::string::npos) {
    if (s[0] == '-') {
      int64_t v;
      if (std::from_chars(s.data(), end, v).ec == std::errc()) return true;
    } else {
      uint64_t v;
      if (std::from_chars(s.data(), end, v).ec == std::errc()) return true;
    }
  }
  // The program never changes the C locale, so the decimal point is ".".
  return std::isfinite(std::strtod(s.c_str(), nullptr));
}

}  // namespace

void JsonRepairBuf::endNumber() {
  if (isNumberToken(pending_) && !representable(pending_)) {
    out_ += "null";
  } else {
    out_ += pending_;
  }
  pending_.clear();
  state_ = State::Outside;
}

// `pending_` holds a high surrogate's escape and what followed it so far;
// `c` ends the hope of a low one.
void JsonRepairBuf::endSurrogate(char c) {
  std::string rest = pending_.substr(6);
  rest += c;
  pending_.clear();
  out_ += "\\ufffd";
  state_ = State::String;
  for (char r : rest) feed(r);
}

void JsonRepairBuf::feed(char c) {
  switch (state_) {
    case State::Outside:
      if (c == '-' || isDigit(c)) {
        pending_ = c;
        state_ = State::Number;
        return;
      }
      if (c == '"') state_ = State::String;
      out_ += c;
      return;
    case State::Number:
      if (isNumberChar(c)) {
        pending_ += c;
        return;
      }
      endNumber();
      feed(c);
      return;
    case State::String:
      if (c == '\\') {
        pending_ = c;
        state_ = State::Escape;
        return;
      }
      if (c == '"') state_ = State::Outside;
      out_ += c;
      return;
    case State::Escape: {
      pending_ += c;
      if (pending_.size() == 2 && c != 'u') {
        out_ += pending_;
        pending_.clear();
        state_ = State::String;
        return;
      }
      if (pending_.size() < 6) return;
      int unit = escapeUnit(pending_);
      if (isHigh(unit)) {
        state_ = State::Surrogate;
        return;
      }
      out_ += isLow(unit) ? "\\ufffd" : pending_;
      pending_.clear();
      state_ = State::String;
      return;
    }
    case State::Surrogate: {
      // Waiting for "\uDC00".."\uDFFF" right after the high surrogate.
      size_t at = pending_.size() - 6;  // characters of the low escape so far
      bool fits = (at == 0 && c == '\\') || (at == 1 && c == 'u') || (at >= 2 && hexValue(c) >= 0);
      if (!fits) {
        endSurrogate(c);
        return;
      }
      pending_ += c;
      if (pending_.size() < 12) return;
      if (isLow(escapeUnit(std::string_view(pending_).substr(6)))) {
        out_ += pending_;
        pending_.clear();
        state_ = State::String;
        return;
      }
      // Another escape follows the lone high surrogate: it is read on its own.
      char last = pending_.back();
      pending_.pop_back();
      endSurrogate(last);
      return;
    }
  }
}

// Runs that need no look (the text of a string up to a quote or backslash,
// the text between values up to a quote or a number, the characters of a
// number) are passed on whole; `feed` sees only the characters where the
// state may change. Nearly all of a cache file is such runs.
void JsonRepairBuf::feedChunk(const char* p, const char* end) {
  while (p < end) {
    const char* run = p;
    switch (state_) {
      case State::Outside:
        while (p < end && *p != '"' && *p != '-' && !isDigit(*p)) ++p;
        out_.append(run, static_cast<size_t>(p - run));
        break;
      case State::String:
        while (p < end && *p != '"' && *p != '\\') ++p;
        out_.append(run, static_cast<size_t>(p - run));
        break;
      case State::Number:
        while (p < end && isNumberChar(*p)) ++p;
        pending_.append(run, static_cast<size_t>(p - run));
        break;
      case State::Escape:
      case State::Surrogate:
        break;
    }
    if (p < end) feed(*p++);
  }
}

JsonRepairBuf::int_type JsonRepairBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  out_.clear();
  char in[kChunk];
  while (out_.empty() && !eof_) {
    std::streamsize n = source_.sgetn(in, kChunk);
    if (n <= 0) {
      eof_ = true;
      // What is still pending goes out as it stands: a number ends here, and
      // an escape cut off by the end of the text is malformed anyway.
      if (state_ == State::Number) {
        endNumber();
      } else {
        out_ += pending_;
        pending_.clear();
      }
      break;
    }
    feedChunk(in, in + n);
  }
  if (out_.empty()) return traits_type::eof();
  setg(out_.data(), out_.data(), out_.data() + out_.size());
  return traits_type::to_int_type(*gptr());
}

}  // namespace tovrask
