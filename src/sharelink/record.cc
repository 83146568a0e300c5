/*
 * Stores a link's text in an arena and writes its outbound as JSON, either as a tree or directly
 * as indented text. The emit functions walk a LinkRecord once and call open, key, str, num and
 * close on a sink; TreeSink turns those calls into nodes, TextSink into characters. Nothing sorts
 * the keys on the text path, so a new key must be emitted at its sorted place or the two forms
 * would differ. The record's views point into its arena, so they end with clear().
 */
#include "sharelink/record.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tovrask {

// A piece lies within one block: a tail too short for it is left unused. With 200 of 256 bytes
// taken, reserve(100) finds 56 free and opens a block of max(100, 512, 256) = 512.
void TextArena::reserve(size_t bytes) {
  if (block_.size - used_ >= bytes) return;
  if (used_ == 0 && full_.empty()) {
    // Nothing in it yet: a larger block replaces it. A record reused for a
    // list of links grows to the longest (twice, at most) instead of
    // trading blocks back and forth between longer and shorter links.
    block_.size = std::max({bytes, block_.size * 2, size_t{256}});
    block_.data = std::make_unique<char[]>(block_.size);
    return;
  }
  // Moving the block hands over its pointer and leaves the characters in place, so earlier views
  // stay valid. Its size is a plain number that survives the move and feeds the doubling below.
  if (block_.data) full_.push_back(std::move(block_));
  // Blocks double up to 64 KiB: many small pieces (the generator's tags)
  // take few blocks, and a large one takes a block of its size.
  block_.size = std::max({bytes, std::min<size_t>(block_.size * 2, 64 * 1024), size_t{256}});
  block_.data = std::make_unique<char[]>(block_.size);
  used_ = 0;
}

// The bytes may still hold text from before a clear(), so the caller must fill all n. needed_
// counts bytes handed out, without the unused tails.
char* TextArena::allocate(size_t n) {
  reserve(n);
  char* p = block_.data.get() + used_;
  used_ += n;
  needed_ += n;
  return p;
}

// The source may itself lie in this arena, since growing keeps filled blocks alive until clear().
std::string_view TextArena::put(std::string_view s) {
  if (s.empty()) return {};
  char* p = allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

// The sizes are summed first so that the parts form one contiguous view; separate put() calls
// could land in different blocks.
std::string_view TextArena::join(std::string_view a, std::string_view b, std::string_view c) {
  size_t n = a.size() + b.size() + c.size();
  if (n == 0) return {};
  char* p = allocate(n);
  std::memcpy(p, a.data(), a.size());
  std::memcpy(p + a.size(), b.data(), b.size());
  std::memcpy(p + a.size() + b.size(), c.data(), c.size());
  return {p, n};
}

void TextArena::clear() {
  // A use that spilled into more blocks gets one block of that size next
  // time: a list of similar links settles on a single block.
  if (!full_.empty()) {
    full_.clear();
    // Example: 200 bytes in a 256-byte block, then a 700-byte piece in a second block of 700.
    // needed_ is 900, so the next use starts with one block of 900.
    block_.size = std::max(needed_, block_.size);
    block_.data = std::make_unique<char[]>(block_.size);
  }
  used_ = 0;
  needed_ = 0;
}

std::string_view linkProtocolName(LinkProtocol p) {
  switch (p) {
    case LinkProtocol::VLESS:
      return "vless";
    case LinkProtocol::VMess:
      return "vmess";
    case LinkProtocol::Trojan:
      return "trojan";
    case LinkProtocol::Shadowsocks:
      return "shadowsocks";
    case LinkProtocol::Hysteria:
      return "hysteria";
  }
  return "";
}

void LinkRecord::clear() {
  // Assigning a fresh record would free the arena with the fields, so it is set aside and put
  // back. The assignment also resets the views before their text is forgotten.
  TextArena kept = std::move(text);
  *this = LinkRecord();
  text = std::move(kept);
  text.clear();
}

// A ws link without a path and one with "/" give the same result, matching what emitPathAndHost
// writes. The http transport can have a path too, but yields empty here.
std::string_view LinkRecord::identityPath() const {
  if (!hasStream) return {};
  if (network == "ws" || network == "xhttp" || network == "httpupgrade") {
    return path.empty() ? std::string_view("/") : path;
  }
  if (network == "grpc") return serviceName;
  return {};
}

namespace {

// The outbound is written through one of two sinks, as a tree or as text,
// member by member in ascending byte order of the keys (the order in which
// the document's objects are written), so both give the same document.

// Builds a Json value.
class TreeSink {
 public:
  explicit TreeSink(Json& root) : root_(root) {}

  void open() { push(slot() = Json::object()); }
  void openList() { push(slot() = Json::array()); }
  void close() { --depth_; }
  // Kept as a view until the value arrives, so the key's text must live that long; the emitters
  // pass literals.
  void key(std::string_view k) { key_ = k; }
  void str(std::string_view v) { slot() = std::string(v); }
  void num(int64_t v) { slot() = v; }
  void json(const Json& v) { slot() = v; }

 private:
  void push(Json& v) { stack_[depth_++] = &v; }
  // In a list, a null element is appended and then assigned. Growth may move the elements, but the
  // stack points to open containers, and an element is closed before its next sibling is added.
  Json& slot() {
    if (depth_ == 0) return root_;
    Json& top = *stack_[depth_ - 1];
    if (top.is_object()) return top[std::string(key_)];
    top.push_back(nullptr);
    return top.back();
  }

  Json& root_;
  // The emitters nest five deep at most (settings, vnext, server, users, user); eight levels is
  // the limit of both sinks.
  Json* stack_[8] = {};
  size_t depth_ = 0;
  std::string_view key_;
};

// Appends the text jsonDump gives (two-space indentation from column 0).
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}

  void open() { push(false); }
  void openList() { push(true); }
  // The opening bracket waits for the first member, so a container without any comes out as "{}"
  // or "[]" on one line.
  void close() {
    Level& l = levels_[--depth_];
    if (l.count == 0) {
      out_ += l.list ? "[]" : "{}";
      return;
    }
    newline(2 * depth_);
    out_ += l.list ? ']' : '}';
  }
  void key(std::string_view k) {
    Level& l = levels_[depth_ - 1];
    out_ += l.count++ == 0 ? '{' : ',';
    newline(2 * depth_);
    jsonAppendString(out_, k);
    out_ += ": ";
  }
  void str(std::string_view v) {
    element();
    jsonAppendString(out_, v);
  }
  void num(int64_t v) {
    element();
    // The longest int64_t, the minimum, takes 20 characters, so the conversion cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
  }
  void json(const Json& v) {
    element();
    // The value's own lines, moved to where it stands.
    std::string t = jsonDump(v);
    // A raw newline in the dump is layout, since JSON escapes those inside strings. At depth 2, a
    // line the dump indents by 2 ends up at column 4 + 2 = 6.
    size_t from = 0;
    for (size_t nl; (nl = t.find('\n', from)) != std::string::npos; from = nl + 1) {
      out_.append(t, from, nl - from);
      newline(2 * depth_);
    }
    out_.append(t, from);
  }

 private:
  struct Level {
    bool list = false;
    size_t count = 0;
  };
  void push(bool list) {
    element();
    levels_[depth_++] = Level{list, 0};
  }
  // Before a value: a list's separator and line.
  void element() {
    // Nothing is due at the root, where a value stands alone, or in an object, where key() has
    // already written the separator.
    if (depth_ == 0 || !levels_[depth_ - 1].list) return;
    Level& l = levels_[depth_ - 1];
    out_ += l.count++ == 0 ? '[' : ',';
    newline(2 * depth_);
  }
  void newline(size_t indent) {
    out_ += '\n';
    out_.append(indent, ' ');
  }

  std::string& out_;
  Level levels_[8];
  size_t depth_ = 0;
};

template <class Sink>
void member(Sink& s, std::string_view key, std::string_view value) {
  s.key(key);
  s.str(value);
}

template <class Sink>
void optionalMember(Sink& s, std::string_view key, std::string_view value) {
  if (!value.empty()) member(s, key, value);
}

// A comma-separated list, pieces kept as written (empty ones included).
template <class Sink>
void commaList(Sink& s, std::string_view list) {
  // "a,,b" gives "a", "" and "b". An empty list would give one empty string, so the callers test
  // for that first.
  s.openList();
  size_t from = 0;
  for (;;) {
    size_t comma = list.find(',', from);
    s.str(list.substr(from, comma == std::string_view::npos ? comma : comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  s.close();
}

template <class Sink>
void emitSettings(const LinkRecord& r, Sink& s) {
  s.open();
  switch (r.protocol) {
    case LinkProtocol::VLESS:
    case LinkProtocol::VMess:
      s.key("vnext");
      s.openList();
      s.open();
      member(s, "address", r.address);
      s.key("port");
      s.num(r.port);
      s.key("users");
      s.openList();
      s.open();
      // The user objects are written in separate branches because "id" sorts last among the VLESS
      // keys but in the middle of the VMess ones.
      if (r.protocol == LinkProtocol::VLESS) {
        member(s, "encryption", r.encryption);
        optionalMember(s, "flow", r.flow);
        member(s, "id", r.id);
      } else {
        s.key("alterId");
        s.num(r.alterId);
        member(s, "id", r.id);
        member(s, "security", r.userSecurity);
      }
      // Closes the user, the users list, the server and the vnext list; the settings object is
      // closed after the switch.
      s.close();
      s.close();
      s.close();
      s.close();
      break;
    case LinkProtocol::Trojan:
    case LinkProtocol::Shadowsocks:
      s.key("servers");
      s.openList();
      s.open();
      member(s, "address", r.address);
      if (r.protocol == LinkProtocol::Shadowsocks) member(s, "method", r.method);
      member(s, "password", r.id);
      s.key("port");
      s.num(r.port);
      s.close();
      s.close();
      break;
    case LinkProtocol::Hysteria:
      member(s, "address", r.address);
      s.key("port");
      s.num(r.port);
      s.key("version");
      s.num(2);
      break;
  }
  s.close();
}

template <class Sink>
void emitTLS(const LinkRecord& r, Sink& s) {
  s.key("tlsSettings");
  s.open();
  if (!r.alpn.empty()) {
    s.key("alpn");
    commaList(s, r.alpn);
  }
  optionalMember(s, "echConfigList", r.ech);
  optionalMember(s, "fingerprint", r.fingerprint);
  optionalMember(s, "pinnedPeerCertSha256", r.pins);
  // Written even when empty, unlike the other members here.
  member(s, "serverName", r.serverName);
  optionalMember(s, "verifyPeerCertByName", r.verifyName);
  s.close();
}

template <class Sink>
void emitPathAndHost(const LinkRecord& r, Sink& s, std::string_view key) {
  s.key(key);
  s.open();
  optionalMember(s, "host", r.host);
  member(s, "path", r.path.empty() ? std::string_view("/") : r.path);
  s.close();
}

// Keys in the order of the tree's text: "dialerProxy" before "mark".
template <class Sink>
void emitSockopt(Sink& s, int mark, std::string_view dialer) {
  // A mark of 0 is written like any other. Returning before the key avoids an empty "sockopt"
  // object.
  if (mark < 0 && dialer.empty()) return;
  s.key("sockopt");
  s.open();
  optionalMember(s, "dialerProxy", dialer);
  if (mark >= 0) {
    s.key("mark");
    s.num(mark);
  }
  s.close();
}

template <class Sink>
void emitHysteriaStream(const LinkRecord& r, Sink& s, int mark, std::string_view dialer) {
  // A hop interval does not count by itself: it is written only beside ports, so without them it
  // is dropped.
  bool quic = !r.hopPorts.empty() || !r.brutalUp.empty() || !r.brutalDown.empty();
  if (quic || !r.obfsPassword.empty()) {
    s.key("finalmask");
    s.open();
    if (quic) {
      s.key("quicParams");
      s.open();
      optionalMember(s, "brutalDown", r.brutalDown);
      optionalMember(s, "brutalUp", r.brutalUp);
      // One rate is enough to select brutal; with hop ports alone, "congestion" is left out.
      if (!r.brutalUp.empty() || !r.brutalDown.empty()) member(s, "congestion", "brutal");
      if (!r.hopPorts.empty()) {
        s.key("udpHop");
        s.open();
        optionalMember(s, "interval", r.hopInterval);
        member(s, "ports", r.hopPorts);
        s.close();
      }
      s.close();
    }
    if (!r.obfsPassword.empty()) {
      s.key("udp");
      s.openList();
      s.open();
      s.key("settings");
      s.open();
      member(s, "password", r.obfsPassword);
      s.close();
      member(s, "type", "salamander");
      s.close();
      s.close();
    }
    s.close();
  }
  s.key("hysteriaSettings");
  s.open();
  member(s, "auth", r.id);
  s.key("version");
  s.num(2);
  s.close();
  member(s, "network", "hysteria");
  member(s, "security", "tls");
  emitSockopt(s, mark, dialer);
  emitTLS(r, s);
}

// `mark` < 0, `dialer` empty: none.
template <class Sink>
void emitStream(const LinkRecord& r, Sink& s, int mark, std::string_view dialer) {
  s.open();
  // Reached from appendMemberTexts, as outbound() skips the call for such a record. Without a mark
  // and a dialer the result is "{}".
  if (!r.hasStream) {
    emitSockopt(s, mark, dialer);
    s.close();
    return;
  }
  if (r.protocol == LinkProtocol::Hysteria) {
    emitHysteriaStream(r, s, mark, dialer);
    s.close();
    return;
  }
  std::string_view net = r.network;
  // The transports are split by where their key sorts: grpc, http and httpupgrade come before
  // "network", ws and xhttp after "tlsSettings". Other networks get no settings object.
  if (net == "grpc") {
    s.key("grpcSettings");
    s.open();
    member(s, "serviceName", r.serviceName);
    s.close();
  } else if (net == "http") {
    s.key("httpSettings");
    s.open();
    if (!r.host.empty()) {
      s.key("host");
      commaList(s, r.host);
    }
    // No "/" stands in for a missing path here, unlike ws, httpupgrade and xhttp.
    optionalMember(s, "path", r.path);
    s.close();
  } else if (net == "httpupgrade") {
    emitPathAndHost(r, s, "httpupgradeSettings");
  }
  member(s, "network", net);
  if (r.security == "reality") {
    s.key("realitySettings");
    s.open();
    member(s, "fingerprint", r.fingerprint);
    member(s, "publicKey", r.publicKey);
    member(s, "serverName", r.serverName);
    optionalMember(s, "shortId", r.shortId);
    optionalMember(s, "spiderX", r.spiderX);
    s.close();
  }
  optionalMember(s, "security", r.security);
  emitSockopt(s, mark, dialer);
  if (r.security == "tls") emitTLS(r, s);
  if (net == "ws") {
    emitPathAndHost(r, s, "wsSettings");
  } else if (net == "xhttp") {
    s.key("xhttpSettings");
    s.open();
    if (!r.extra.is_null()) {
      s.key("extra");
      s.json(r.extra);
    }
    optionalMember(s, "host", r.host);
    optionalMember(s, "mode", r.mode);
    member(s, "path", r.path.empty() ? std::string_view("/") : r.path);
    s.close();
  }
  s.close();
}

}  // namespace

Json LinkRecord::outbound(std::string_view tag) const {
  Json ob = Json::object();
  ob["protocol"] = std::string(linkProtocolName(protocol));
  // The sink keeps a reference to this member's value and is finished with it before the next key
  // is added to the object.
  TreeSink settings(ob["settings"]);
  emitSettings(*this, settings);
  if (hasStream) {
    TreeSink stream(ob["streamSettings"]);
    emitStream(*this, stream, -1, {});
  }
  ob["tag"] = std::string(tag);
  return ob;
}

void LinkRecord::appendMemberTexts(int mark, std::string_view dialerProxy, std::string& out,
                                   size_t ends[3]) const {
  jsonAppendString(out, linkProtocolName(protocol));
  // Offsets count from the start of `out`, including what it held before the call. For VLESS and
  // an empty `out`, the quoted name takes 7 bytes, so the settings run from 7 to ends[1].
  ends[0] = out.size();
  TextSink settings(out);
  emitSettings(*this, settings);
  ends[1] = out.size();
  // A new sink starts at depth 0, so this value begins without a separator and indents from column
  // 0.
  TextSink stream(out);
  emitStream(*this, stream, mark, dialerProxy);
  ends[2] = out.size();
}

}  // namespace tovrask
