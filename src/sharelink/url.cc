/*
 * Splits a share link into its parts, decodes percent escapes, looks up query values and hides
 * passwords in text meant for messages. parseShareURL runs a URLParser, which cuts raw from the
 * outside in and fills the caller's ShareURL with views of the link, or of the arena where
 * something had to be decoded. The query stays encoded: indexQuery records offsets while parsing,
 * and query decodes a value only when asked. Escape checks come before decoding throughout, so the
 * decode loops can read two characters past a "%".
 */
#include "sharelink/url.h"

#include "platform/text.h"

namespace tovrask {

namespace {

// The length is fixed, so the replaced text does not show how long the secret was.
constexpr std::string_view kHidden = "xxxxx";

// `url` with all of its user part, up to the last "@" of the authority,
// replaced by kHidden.
std::string hideUserPart(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += kHidden;
  out += url.substr(start + at);
  return out;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a character that isHex accepts; anything else falls through to the last line and gives a
// meaningless number. 'b' gives 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool isUnreserved(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Characters of the user part; "@" stays allowed because only the last one
// separates the user part from the host.
bool isUserChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@'; }

// Host names may be internationalised, so bytes of non-ASCII text pass.
bool isHostChar(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == '%' || static_cast<unsigned char>(c) >= 0x80;
}

bool isIPv6Char(char c) { return isHex(c) || c == ':' || c == '.'; }

// True for empty text, which is what lets setPort accept a lone ":".
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first bad escape in s, as written (up to three characters).
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside s: in "x%4" the "%" is at 1 and 1 + 2 reaches the size 3, so
    // "%4" is returned.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return std::string(s.substr(i, 3));
    }
    i += 2;
  }
  return "";
}

// Serves one parse of one link. The first step to fail builds the whole message in fail(), and the
// callers above pass that error up unchanged.
class URLParser {
 public:
  URLParser(std::string_view raw, TextArena& text, ShareURL& out, bool userIsSecret)
      : raw_(raw), text_(text), userIsSecret_(userIsSecret), u_(out) {
    // Clears whatever an earlier parse left in the caller's struct. The arena pointer is set
    // afterwards, because this assignment resets it to null.
    u_ = ShareURL();
    u_.text = &text;
  }

  Status parse() {
    for (char c : raw_) {
      auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F) return fail("invalid control character in URL");
    }
    std::string_view rest = raw_;
    if (auto s = scheme(rest); !s) {
      return std::unexpected(s.error());
    }
    // The fragment goes first, since a "?" or "/" inside it must not count as a separator.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
      auto f = decode(rest.substr(hash + 1), false);
      if (!f) return std::unexpected(f.error());
      u_.fragment = *f;
      rest = rest.substr(0, hash);
    }
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
      // Kept undecoded: a "%26" or "%3D" decoded here would turn into a separator and split a pair
      // in the wrong place. Bad escapes in the query only drop their pair, while one in the
      // fragment or path fails the link.
      u_.rawQuery = rest.substr(q + 1);
      u_.indexQuery();
      rest = rest.substr(0, q);
    }
    // Without "//" the remaining text is all path and the host stays empty, yet the parse
    // succeeds; a caller that needs a host has to check for it.
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      size_t slash = rest.find('/');
      std::string_view authority = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      if (auto a = parseAuthority(authority); !a) return std::unexpected(a.error());
    }
    auto p = decode(rest, false);
    if (!p) return std::unexpected(p.error());
    u_.path = *p;
    return {};
  }

 private:
  // The reason is added as given; hiding applies only to the quoted link.
  std::unexpected<Error> fail(std::string_view reason) const {
    std::string shown = userIsSecret_ ? hideUserPart(raw_) : redactURL(raw_);
    return err("parse " + quote(shown) + ": " + std::string(reason));
  }

  Result<std::string_view> decode(std::string_view s, bool plusIsSpace) const {
    auto d = percentDecode(s, plusIsSpace, text_);
    if (!d) return fail("invalid URL escape " + quote(badEscape(s)));
    return *d;
  }

  // Consumes "scheme:" from rest.
  Status scheme(std::string_view& rest) {
    size_t i = 0;
    while (i < rest.size() && rest[i] != ':') {
      char c = rest[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) break;
      ++i;
    }
    // Stopping at 0 covers both an empty scheme and one that starts with a digit or sign, as in
    // "1a:".
    if (i == 0 || i == rest.size() || rest[i] != ':') return fail("missing protocol scheme");
    u_.scheme = rest.substr(0, i);
    rest.remove_prefix(i + 1);
    return {};
  }

  Status parseAuthority(std::string_view authority) {
    // With "u@x@h" the user is "u@x" and the host is "h".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userPart = authority.substr(0, at);
      for (char c : userPart) {
        if (!isUserChar(c)) return fail("invalid userinfo");
      }
      // Split before decoding, so a "%3A" stays part of the name. "a:b:c" gives user "a" and
      // password "b:c"; with no colon the whole user part is the name.
      size_t colon = userPart.find(':');
      auto user = decode(userPart.substr(0, colon), false);
      if (!user) return std::unexpected(user.error());
      if (colon != std::string_view::npos) {
        // The message shows nothing of the password, the bad escape included.
        auto password = percentDecode(userPart.substr(colon + 1), false, text_);
        if (!password) return fail("invalid URL escape in the password");
        u_.hasPassword = true;
        u_.password = *password;
      }
      // Set even when the name is empty, as in "@h", so it tells that an "@" was there and not
      // that a name was.
      u_.hasUser = true;
      u_.user = *user;
      authority = authority.substr(at + 1);
    }
    return authority.starts_with('[') ? parseBracketHost(authority) : parsePlainHost(authority);
  }

  // Takes the text after the host with its colon. Nothing, or a lone ":", leaves the port empty;
  // the number's range is not checked here.
  Status setPort(std::string_view colonPort) {
    if (colonPort.empty()) return {};
    if (colonPort.front() != ':' || !allDigits(colonPort.substr(1))) {
      return fail("invalid port " + quote(colonPort) + " after host");
    }
    u_.port = colonPort.substr(1);
    return {};
  }

  // "[fe80::1%25eth0]:443" gives port "443" and host "fe80::1%eth0". Only the characters of the
  // address are checked, not its form, and "[]" yields an empty host.
  Status parseBracketHost(std::string_view hp) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    // Whatever follows the bracket must be a port, so "[::1]x" fails here as an invalid port.
    if (auto p = setPort(hp.substr(close + 1)); !p) return p;
    std::string_view inside = hp.substr(1, close - 1);
    // An IPv6 zone is written "%25zone".
    size_t pct = inside.find('%');
    std::string_view addr = inside.substr(0, pct);
    for (char c : addr) {
      if (!isIPv6Char(c)) return fail("invalid character " + quote(std::string(1, c)) + " in host name");
    }
    u_.host = addr;
    if (pct != std::string_view::npos) {
      std::string_view zone = inside.substr(pct);
      if (!zone.starts_with("%25")) return fail("invalid URL escape " + quote(zone.substr(0, 3)));
      auto z = decode(zone.substr(3), false);
      if (!z) return std::unexpected(z.error());
      u_.host = text_.join(addr, "%", *z);
    }
    return {};
  }

  Status parsePlainHost(std::string_view hp) {
    // Splitting at the last colon leaves any earlier one in the host, where isHostChar refuses it.
    // An IPv6 address therefore needs brackets: "::1" becomes port "1" and host ":", which fails.
    size_t colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      if (auto p = setPort(hp.substr(colon)); !p) return p;
      hp = hp.substr(0, colon);
    }
    for (char c : hp) {
      if (!isHostChar(c)) return fail("invalid character " + quote(std::string(1, c)) + " in host name");
    }
    auto h = decode(hp, false);
    if (!h) return std::unexpected(h.error());
    u_.host = *h;
    return {};
  }

  std::string_view raw_;
  TextArena& text_;
  bool userIsSecret_;
  ShareURL& u_;
};

// Whether `raw`, percent-decoded as a query component, is `want`; nullopt
// when it has a bad escape.
std::optional<bool> decodesTo(std::string_view raw, std::string_view want) {
  // Counts decoded characters, so the comparison needs no buffer: "a%62" against "ab" matches with
  // j ending at 2.
  size_t j = 0;
  bool same = true;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size() || !isHex(raw[i + 1]) || !isHex(raw[i + 2])) return std::nullopt;
      c = static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    // A mismatch does not end the loop, because a bad escape further on must still give nullopt.
    // The length test comes first and keeps want[j] in range.
    if (same && (j >= want.size() || want[j] != c)) same = false;
    ++j;
  }
  return same && j == want.size();
}

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Appends the authority `a` (what follows "://" up to the path) with the
// password of its user part hidden. The user part ends at the last "@", as
// the link parser reads it; the password starts after its first ":".
void appendRedactedAuthority(std::string& out, std::string_view a) {
  size_t at = a.rfind('@');
  size_t colon = at == std::string_view::npos ? std::string_view::npos : a.substr(0, at).find(':');
  // Without a user part, a colon in it, or any text after that colon, there is no password to hide
  // and the authority is copied as it is.
  if (colon == std::string_view::npos || colon + 1 == at) {
    out += a;
    return;
  }
  out += a.substr(0, colon + 1);
  out += kHidden;
  out += a.substr(at);
}

}  // namespace

// Treats only the first "://" as the start of a URL; redactURLs handles text with several.
std::string redactURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  if (end == std::string_view::npos) end = rest.size();
  std::string out(url.substr(0, sep + 3));
  appendRedactedAuthority(out, rest.substr(0, end));
  out += rest.substr(end);
  return out;
}

std::string redactURLs(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (size_t sep; (sep = text.find("://", from)) != std::string_view::npos;) {
    size_t start = sep + 3;
    size_t end = text.find_first_of("/?#\"' \t\r\n<>", start);
    if (end == std::string_view::npos) end = text.size();
    out += text.substr(from, start - from);
    appendRedactedAuthority(out, text.substr(start, end - start));
    // Resumes at the delimiter, which the next round or the final append copies. Since end is at
    // least sep + 3, each round moves forward.
    from = end;
  }
  out += text.substr(from);
  return out;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string_view> percentDecode(std::string_view s, bool plusIsSpace, TextArena& text) {
  size_t first = s.find_first_of(plusIsSpace ? std::string_view("%+") : std::string_view("%"));
  // The result is then a view of the caller's text and lives only as long as that does.
  if (first == std::string_view::npos) return s;
  // Checked before allocating, so a refused string takes no arena space and the loop below needs
  // no bounds tests. Nothing before `first` can hold a "%".
  if (!validEscapes(s.substr(first))) return std::nullopt;
  // Decoding never lengthens text, so the input size is enough: "a%20b" takes 5 bytes and uses 3.
  char* out = text.allocate(s.size());
  char* o = out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      *o++ = static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      *o++ = ' ';
    } else {
      *o++ = c;
    }
  }
  return std::string_view(out, static_cast<size_t>(o - out));
}

// Stores offsets only. "type=ws&sni=a%2Eb&&x" gives (key, keyEnd, value, end) of 0, 4, 5, 7, then
// 8, 11, 12, 17, then 19, 20, 20, 20; the empty piece between the two "&" is not stored.
void ShareURL::indexQuery() {
  indexed = false;
  pairCount = 0;
  std::string_view q = rawQuery;
  // Offsets are 16 bits wide, and a longer query would wrap them. Leaving `indexed` false sends
  // query() to its slow path.
  if (q.size() > UINT16_MAX) return;
  // One pass of the characters: no search per pair (musl's memchr has a
  // cost per call that a dozen short pairs pay a dozen times per key).
  Pair p;
  bool inValue = false;
  auto finish = [&](size_t end) {
    // A pair without "=" ends its key here and gets an empty value at the same offset.
    if (!inValue) p.keyEnd = static_cast<uint16_t>(end), p.value = static_cast<uint16_t>(end);
    p.end = static_cast<uint16_t>(end);
    if (p.end == p.key) return true;  // empty: not a pair
    // Fails only when a 33rd non-empty pair turns up, so exactly 32 still fit. Dropped pairs take
    // a slot too.
    if (pairCount == kIndexedPairs) return false;
    pairs[pairCount++] = p;
    return true;
  };
  for (size_t i = 0; i <= q.size(); ++i) {
    // The end of the text acts as a final "&", so the last pair is closed by the same code.
    if (i == q.size() || q[i] == '&') {
      if (!finish(i)) return;
      p = Pair{};
      p.key = static_cast<uint16_t>(i + 1);
      inValue = false;
      continue;
    }
    char c = q[i];
    // Only the first "=" separates: "a=b=c" has the value "b=c".
    if (c == '=' && !inValue) {
      inValue = true;
      p.keyEnd = static_cast<uint16_t>(i);
      p.value = static_cast<uint16_t>(i + 1);
      continue;
    }
    if (c == ';') {
      p.dropped = true;
    } else if (c == '%') {
      // The two digits are not skipped, which does no harm as hex digits mean nothing to this
      // loop. An escape cut short by "&", as in "%4&", fails the isHex test.
      if (i + 2 >= q.size() || !isHex(q[i + 1]) || !isHex(q[i + 2])) p.dropped = true;
      (inValue ? p.encodedValue : p.encodedKey) = true;
    } else if (c == '+') {
      (inValue ? p.encodedValue : p.encodedKey) = true;
    }
  }
  // Reached only when every pair was stored; a partial index would make later keys look absent.
  indexed = true;
}

// The pairs as indexQuery found them; a query too long for the index is
// looked up pair by pair in the text as written.
std::string_view ShareURL::query(std::string_view key) const {
  if (indexed) {
    for (size_t k = 0; k < pairCount; ++k) {
      const Pair& p = pairs[k];
      if (p.dropped) continue;
      std::string_view rawKey = rawQuery.substr(p.key, p.keyEnd - p.key);
      // decodesTo has a value here because indexQuery marked pairs with a bad escape as dropped.
      // Keys without "%" or "+" are compared directly.
      if (p.encodedKey ? !*decodesTo(rawKey, key) : rawKey != key) continue;
      std::string_view raw = rawQuery.substr(p.value, p.end - p.value);
      // An encoded value is decoded into the arena anew on each call, so `text` must be set by
      // then; a plain one is a view of rawQuery.
      return p.encodedValue ? *percentDecode(raw, true, *text) : raw;
    }
    return {};
  }
  std::string_view q = rawQuery;
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    std::string_view pair = q.substr(start, amp == std::string_view::npos ? amp : amp - start);
    // One past the size ends the loop after the last pair.
    start = amp == std::string_view::npos ? q.size() + 1 : amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Must give the same answers as the indexed path: a bad escape in the key or, below, in the
    // value skips the pair, and the search goes on to a later one with the same key.
    auto same = decodesTo(pair.substr(0, eq), key);
    if (!same || !*same) continue;
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!validEscapes(raw)) continue;
    return *percentDecode(raw, true, *text);
  }
  return {};
}

// The comparison is exact, so "True", "yes" and an absent key are all false.
bool ShareURL::queryFlag(std::string_view key) const {
  std::string_view v = query(key);
  return v == "1" || v == "true";
}

// On failure `out` keeps the parts read before the error, so use it only after success.
Status parseShareURL(std::string_view raw, TextArena& text, ShareURL& out, bool userIsSecret) {
  return URLParser(raw, text, out, userIsSecret).parse();
}

}  // namespace tovrask
