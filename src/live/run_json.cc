// What the reports need of /etc/xray/run.json: the API port and the balancer
// tags. The reports are polled and must always answer, whatever the size of
// the file: it is read a buffer at a time, until a time limit, and only the
// values of "inbounds" and "routing"."balancers" are kept (each at most
// kMaxValue bytes) and decoded by the JSON library as before. Everything
// else is skipped by its strings and brackets alone.
//
// Hand-written: the library's reader lexes every token of the document, a
// few tens of megabytes a second, while the two values are a few kilobytes
// among megabytes of outbounds and rules; skipping those by their structure
// is many times faster, and memory stays at one buffer and the two values.

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "live/observatory.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/paths.h"

namespace tovrask {

namespace {

// Longest "inbounds" or "balancers" value kept; a longer one reads as
// unreadable. A configuration's are a few kilobytes.
constexpr size_t kMaxValue = 1 << 20;
// Keys longer than this are none of ours and are not kept.
constexpr size_t kMaxKey = 64;

using Stops = std::array<bool, 256>;

constexpr Stops stopsAt(std::string_view chars) {
  Stops s{};
  for (char c : chars) s[static_cast<unsigned char>(c)] = true;
  return s;
}

constexpr Stops kWordEnd = stopsAt(",}] \t\r\n");
constexpr Stops kInString = stopsAt("\"\\");
constexpr Stops kInContainer = stopsAt("\"{}[]");

// Appends [from, to) to `keep` unless that would pass `max` bytes; then
// *overflow is set and the text kept so far no longer counts.
void appendKept(std::string* keep, const char* from, const char* to, size_t max, bool* overflow) {
  size_t n = static_cast<size_t>(to - from);
  if (keep->size() + n > max) {
    *overflow = true;
    return;
  }
  keep->append(from, n);
}

// Bytes from a descriptor (or from text), a buffer at a time, until the end
// or the deadline; a read error or the deadline ends the input early.
class Input {
 public:
  // `deadlineMs` on the monotonic clock of `sys`.
  Input(int fd, System* sys, int64_t deadlineMs) : fd_(fd), sys_(sys), deadlineMs_(deadlineMs) {}
  explicit Input(std::string_view text) : pos_(text.data()), end_(text.data() + text.size()) {}

  // The next byte without taking it; -1 at the end.
  int peek() {
    if (pos_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(*pos_);
  }
  int get() {
    int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  // Takes bytes up to (not including) the first one in `stops`, appending
  // them to `keep` while it holds at most `max` bytes; sets *overflow when
  // it would hold more. Returns the stop byte, or -1 at the end.
  int until(const Stops& stops, std::string* keep, size_t max, bool* overflow) {
    while (true) {
      if (pos_ == end_ && !refill()) return -1;
      const char* p = pos_;
      while (p < end_ && !stops[static_cast<unsigned char>(*p)]) ++p;
      if (keep != nullptr) appendKept(keep, pos_, p, max, overflow);
      pos_ = p;
      if (p < end_) return static_cast<unsigned char>(*p);
    }
  }
  // Whether the input ended before its end: a read error or the deadline.
  bool cut() const { return cut_; }

 private:
  bool refill() {
    if (fd_ < 0 || cut_) return false;
    if (sys_->monotonicMs() >= deadlineMs_) {
      cut_ = true;
      return false;
    }
    ssize_t n = readSome(fd_, buf_, sizeof buf_);
    if (n <= 0) {
      cut_ = n < 0;
      return false;
    }
    pos_ = buf_;
    end_ = buf_ + n;
    return true;
  }

  int fd_ = -1;
  System* sys_ = nullptr;
  int64_t deadlineMs_ = 0;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  bool cut_ = false;
  char buf_[64 * 1024];
};

bool isJsonSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int skipSpace(Input& in) {
  while (isJsonSpace(in.peek())) in.get();
  return in.peek();
}

// A value, its text appended to `keep` (when given, up to kMaxValue bytes).
// Strings are followed to their closing quote, containers to the bracket
// that closes them; nothing else is checked: skipped values are the
// library's to judge only when kept.
class Scanner {
 public:
  explicit Scanner(Input& in) : in_(in) {}

  bool value(std::string* keep, bool* overflow) {
    int c = in_.peek();
    if (c == '"') return string(keep, overflow);
    if (c == '{' || c == '[') return container(keep, overflow);
    if (c < 0) return false;
    // A number or a word: up to the next delimiter.
    return in_.until(kWordEnd, keep, kMaxValue, overflow) >= 0;
  }

  // A string token, quotes included.
  bool string(std::string* keep, bool* overflow, size_t max = kMaxValue) {
    in_.get();
    static constexpr char kQuote = '"';
    if (keep) appendKept(keep, &kQuote, &kQuote + 1, max, overflow);
    while (true) {
      int c = in_.until(kInString, keep, max, overflow);
      if (c < 0) return false;
      in_.get();
      char ch = static_cast<char>(c);
      if (keep) appendKept(keep, &ch, &ch + 1, max, overflow);
      if (c == '"') return true;
      int escaped = in_.get();  // the escaped byte, never a closing quote
      if (escaped < 0) return false;
      ch = static_cast<char>(escaped);
      if (keep) appendKept(keep, &ch, &ch + 1, max, overflow);
    }
  }

 private:
  bool container(std::string* keep, bool* overflow) {
    size_t depth = 0;
    while (true) {
      int c = in_.until(kInContainer, keep, kMaxValue, overflow);
      if (c < 0) return false;
      if (c == '"') {
        if (!string(keep, overflow)) return false;
        continue;
      }
      in_.get();
      char ch = static_cast<char>(c);
      if (keep) appendKept(keep, &ch, &ch + 1, kMaxValue, overflow);
      if (c == '{' || c == '[') {
        ++depth;
      } else if (--depth == 0) {
        return true;
      }
    }
  }

  Input& in_;
};

// The members of an object, one at a time: `member` gets each decoded key
// and reads (or skips) its value. False when the text is not an object.
template <class Member>
bool members(Input& in, Scanner& scan, Member&& member) {
  if (skipSpace(in) != '{') return false;
  in.get();
  if (skipSpace(in) == '}') {
    in.get();
    return true;
  }
  while (true) {
    if (skipSpace(in) != '"') return false;
    std::string raw;
    bool long_ = false;
    if (!scan.string(&raw, &long_, kMaxKey)) return false;
    std::string key;
    if (!long_) {
      auto decoded = jsonParse(raw);
      if (decoded && decoded->is_string()) key = decoded->get<std::string>();
    }
    if (skipSpace(in) != ':') return false;
    in.get();
    skipSpace(in);
    if (!member(key)) return false;
    int c = skipSpace(in);
    in.get();
    if (c == '}') return true;
    if (c != ',') return false;
  }
}

// A kept value's text: nullopt when it was too long to keep.
using Kept = std::optional<std::string>;

bool keep(Scanner& scan, Kept& out) {
  std::string text;
  bool overflow = false;
  if (!scan.value(&text, &overflow)) return false;
  out = overflow ? Kept() : Kept(std::move(text));
  return true;
}

// The typed decoding of the two values: a list of objects whose "tag" is
// text and "port" an integer; an element of another shape spoils the list.
const Json* typedField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

int apiPortOf(const Kept& text) {
  if (!text) return kDefaultAPIPort;
  auto list = jsonParse(*text);
  if (!list || list->is_null() || !list->is_array()) return kDefaultAPIPort;
  std::optional<int64_t> found;
  for (const auto& in : *list) {
    if (in.is_null()) continue;
    if (!in.is_object()) return kDefaultAPIPort;
    const Json* tag = typedField(in, "tag");
    const Json* port = typedField(in, "port");
    if ((tag && !tag->is_string()) || (port && !port->is_number_integer())) return kDefaultAPIPort;
    int64_t p = !port                        ? 0
                : port->is_number_unsigned() ? static_cast<int64_t>(port->get<uint64_t>())
                                             : port->get<int64_t>();
    if (!found && tag && tag->get<std::string>() == kApiTag && p != 0) found = p;
  }
  if (!found || *found < 0 || *found > 65535) return kDefaultAPIPort;
  return static_cast<int>(*found);
}

std::vector<std::string> balancerTagsOf(const Kept& text) {
  if (!text) return {};
  auto list = jsonParse(*text);
  if (!list || list->is_null() || !list->is_array()) return {};
  std::vector<std::string> tags;
  for (const auto& b : *list) {
    if (b.is_null()) continue;
    if (!b.is_object()) return {};
    const Json* tag = typedField(b, "tag");
    if (tag && !tag->is_string()) return {};
    if (tag && !tag->get<std::string>().empty()) tags.push_back(tag->get<std::string>());
  }
  return tags;
}

// The document: the last "inbounds" of the root object, and the last
// "balancers" of its last "routing" (a later key replaces an earlier one, as
// in a decoded tree). The values count only when the root object ends and
// nothing but white space follows; otherwise the defaults stand.
RunJsonFacts readFacts(Input& in) {
  Scanner scan(in);
  Kept inbounds("null"), balancers("null");
  bool ok = members(in, scan, [&](const std::string& key) {
    if (key == "inbounds") return keep(scan, inbounds);
    if (key != "routing") return scan.value(nullptr, nullptr);
    balancers = "null";
    if (in.peek() != '{') return scan.value(nullptr, nullptr);  // not an object: no balancers
    return members(in, scan, [&](const std::string& inner) {
      return inner == "balancers" ? keep(scan, balancers) : scan.value(nullptr, nullptr);
    });
  });
  RunJsonFacts facts;
  if (!ok || skipSpace(in) != -1 || in.cut()) return facts;
  facts.APIPort = apiPortOf(inbounds);
  facts.Balancers = balancerTagsOf(balancers);
  return facts;
}

}  // namespace

RunJsonFacts obsParseRunJson(std::string_view text) {
  auto in = std::make_unique<Input>(text);
  return readFacts(*in);
}

RunJsonFacts obsReadRunJson(System& sys) {
  int seconds = sys.timeLimit(kProgramTimeout);
  if (seconds == 0) return {};
  int fd = sys.openRead(paths::kRunJson, false);
  if (fd < 0) return {};
  auto in = std::make_unique<Input>(fd, &sys, sys.monotonicMs() + int64_t{seconds} * 1000);
  RunJsonFacts facts = readFacts(*in);
  closeFd(fd);
  return facts;
}

int obsParseAPIPort(std::string_view runJson) { return obsParseRunJson(runJson).APIPort; }

std::vector<std::string> obsParseBalancerTags(std::string_view runJson) {
  return obsParseRunJson(runJson).Balancers;
}

}  // namespace tovrask
