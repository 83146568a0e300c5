#include "subscription/fetch.h"

#include <chrono>
#include <memory>
#include <new>
#include <string_view>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/resolver.h"
#include "platform/text.h"
#include "sharelink/url.h"
#include "subscription/body.h"
#include "subscription/curl_lib.h"
#include "subscription/headers.h"
#include "subscription/hwid.h"
#include "subscription/socks5.h"
#include "subscription/userinfo.h"

namespace tovrask {

namespace {

using Clock = std::chrono::steady_clock;

struct CurlFree {
  void operator()(CURL* h) const { curl().easyCleanup(h); }
  void operator()(curl_slist* l) const { curl().slistFreeAll(l); }
  void operator()(CURLU* u) const { curl().urlCleanup(u); }
  void operator()(char* s) const { curl().free(s); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;
using CurlList = std::unique_ptr<curl_slist, CurlFree>;
using CurlURL = std::unique_ptr<CURLU, CurlFree>;
using CurlString = std::unique_ptr<char, CurlFree>;

// Where one request of the fetch goes.
struct Target {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 literal
  int64_t port = 0;    // the URL's, or the scheme's default
};

// Whether two targets are the same origin (scheme, host and port).
bool sameOrigin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && toLower(a.host) == toLower(b.host) && a.port == b.port;
}

// The state shared with libcurl's callbacks for one request. Nothing may
// throw through the library: the callbacks record a failure here instead.
struct Transfer {
  CURL* handle = nullptr;
  Deadline deadline;
  Target target;
  bool viaProxy = false;
  std::string body;
  bool stopped = false;          // we ended the transfer: not a 200, or the body is full
  std::optional<Error> failure;  // of the proxy dial or of our own memory
};

CurlList toList(const std::vector<std::string>& lines);

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl().urlGet(u, part, &raw, flags) != CURLUE_OK) return "";
  CurlString owned(raw);
  return raw;
}

// The request target of `url`; only http and https are fetched, so that no
// server can make us read a local file or speak another protocol.
Result<Target> parseTarget(const std::string& url, bool redirected) {
  CurlURL u(curl().url());
  if (!u) throw std::bad_alloc();
  if (CURLUcode rc = curl().urlSet(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return err("parse " + quote(redactURL(url)) + ": " + curl().urlStrerror(rc));
  }
  std::string scheme = toLower(urlPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return err(std::string(redirected ? "redirect refused: " : "") + "unsupported protocol scheme " +
               quote(scheme));
  }
  Target t;
  t.scheme = scheme;
  t.host = urlPart(u.get(), CURLUPART_HOST);
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  std::string port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.port = std::strtoll(port.c_str(), nullptr, 10);
  return t;
}

std::string hostPort(const Target& t) {
  bool v6 = t.host.find(':') != std::string::npos;
  return (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
}

// Direct mode: the hop's host name is looked up here, within the fetch's
// deadline, and libcurl gets the addresses for that host and port. Its own
// lookup would block without a time-out where it is built without the
// threaded resolver, as on OpenWrt. The URL keeps its host, so the
// certificate is still checked against that name.
Result<CurlList> pinAddresses(const Target& t, Deadline deadline) {
  SockAddr literal;
  if (literalAddr(t.host, literal)) return CurlList();
  auto addrs = resolveHost(t.host, deadline);
  if (!addrs) return std::unexpected(addrs.error());
  std::string entry = t.host + ":" + std::to_string(t.port) + ":";
  for (size_t i = 0; i < addrs->size(); ++i) {
    std::string a = addrText((*addrs)[i]);
    if ((*addrs)[i].sa.ss_family == AF_INET6) a = "[" + a + "]";
    entry += (i ? "," : "") + a;
  }
  return toList({entry});
}

// What failed, where and why, in our own words: libcurl as routers build it
// has no verbose strings, so its own texts say little or nothing. Its
// message, where it has one, follows in brackets.
Error curlFailure(CURL* c, CURLcode rc, const Target& t, const char* errbuf) {
  std::string where = hostPort(t);
  // libcurl 8 on mbedTLS 3 ends a verification message with a line feed.
  std::string_view msg = trimSpace(errbuf);
  std::string detail = msg.empty() ? "" : " (" + std::string(msg) + ")";
  curl_off_t connected = 0, handshaken = 0;
  curl().easyGetinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
  curl().easyGetinfo(c, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: {
      std::string after = "timed out after " + std::to_string(effectiveTimeout(kFetchTimeout)) + " s";
      if (connected == 0) return Error{"connect " + where + ": " + after};
      if (t.scheme == "https" && handshaken == 0) return Error{"TLS handshake with " + where + ": " + after};
      return Error{"request to " + where + ": " + after};
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error{"resolve " + t.host + ": failed" + detail};
    case CURLE_COULDNT_CONNECT: {
      long e = 0;
      curl().easyGetinfo(c, CURLINFO_OS_ERRNO, &e);
      return Error{"connect " + where + ": " + (e ? errnoText(static_cast<int>(e)) : "failed" + detail)};
    }
    case CURLE_SSL_CONNECT_ERROR:
      // libcurl on mbedTLS reports a certificate that fails verification as
      // a failed handshake, with mbedTLS's code for it in its message.
      if (std::string_view(errbuf).find("(-0x2700)") == std::string_view::npos) {
        return Error{"TLS handshake with " + where + ": failed" + detail};
      }
      [[fallthrough]];
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error{"TLS handshake with " + where + ": certificate not trusted for " + quote(t.host) + detail};
    case CURLE_SSL_CACERT_BADFILE:
      return Error{"TLS handshake with " + where + ": cannot read the trusted certificates" + detail};
    case CURLE_SEND_ERROR:
      return Error{"send to " + where + ": failed" + detail};
    case CURLE_RECV_ERROR:
      return Error{"receive from " + where + ": failed" + detail};
    case CURLE_GOT_NOTHING:
      return Error{"request to " + where + ": empty reply"};
    case CURLE_WEIRD_SERVER_REPLY:
      return Error{"request to " + where + ": not an HTTP answer" + detail};
    case CURLE_PARTIAL_FILE:
      return Error{"receive from " + where + ": answer cut short" + detail};
    case CURLE_OUT_OF_MEMORY:
      throw std::bad_alloc();
    default:
      return Error{"request to " + where + ": libcurl error " + std::to_string(static_cast<int>(rc)) +
                   detail};
  }
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  try {
    long code = 0;
    curl().easyGetinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    // The body of any answer but 200 is not read.
    if (code != 200) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (t->body.empty()) {
      curl_off_t announced = -1;
      curl().easyGetinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0) t->body.reserve(std::min<size_t>(static_cast<size_t>(announced), kBodyLimit));
    }
    size_t room = kBodyLimit - t->body.size();
    t->body.append(data, std::min(len, room));
    // Receiving stops at the limit: a longer body is cut, not an error.
    if (len >= room) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  } catch (const std::bad_alloc&) {
    t->failure = Error{"out of memory reading the body"};
    return CURL_WRITEFUNC_ERROR;
  }
}

// Proxy mode: libcurl connects to the target's port on 127.0.0.1 (CONNECT_TO),
// and this callback hands it a socket already tunnelled through the proxy to
// the real host instead. The host name goes to the proxy unresolved; TLS then
// runs inside the tunnel to that host, verified as usual.
curl_socket_t onOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(userp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  try {
    auto fd = subSocks5Dial(t->deadline, kSocksProxy, t->target.host, t->target.port);
    if (!fd) {
      t->failure = fd.error();
      return CURL_SOCKET_BAD;
    }
    return *fd;
  } catch (const std::bad_alloc&) {
    t->failure = Error{"out of memory"};
    return CURL_SOCKET_BAD;
  }
}

int onSockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// A handle set up for the subscription's fetch mode.
Result<CurlHandle> subFetchClient(bool viaProxy, Transfer& t, curl_slist* headers, curl_slist* connectTo,
                                  char* errbuf) {
  CurlHandle h(curl().easyInit());
  if (!h) return err("cannot start an HTTP transfer");
  CURL* c = h.get();
  curl().easySetopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl().easySetopt(c, CURLOPT_HTTPGET, 1L);
  curl().easySetopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl().easySetopt(c, CURLOPT_HTTPHEADER, headers);  // each hop sets its own list
  curl().easySetopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easySetopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, one request at a time, so that each hop's
  // scheme is checked and, in proxy mode, its host is known to the dialer.
  curl().easySetopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy from the environment: direct means direct.
  curl().easySetopt(c, CURLOPT_PROXY, "");
  curl().easySetopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl().easySetopt(c, CURLOPT_WRITEDATA, &t);
  if (viaProxy) {
    curl().easySetopt(c, CURLOPT_CONNECT_TO, connectTo);
    curl().easySetopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl().easySetopt(c, CURLOPT_OPENSOCKETDATA, &t);
    curl().easySetopt(c, CURLOPT_SOCKOPTFUNCTION, onSockopt);
  }
  return h;
}

CurlList toList(const std::vector<std::string>& lines) {
  curl_slist* l = nullptr;
  for (const auto& line : lines) {
    curl_slist* next = curl().slistAppend(l, line.c_str());
    if (!next) {
      curl().slistFreeAll(l);
      throw std::bad_alloc();
    }
    l = next;
  }
  return CurlList(l);
}

std::optional<SubUserinfo> userinfoOf(CURL* c, int64_t now) {
  curl_header* h = nullptr;
  // The first of several, as header lookups go.
  if (curl().easyHeader(c, "Subscription-Userinfo", 0, CURLH_HEADER, -1, &h) != CURLHE_OK)
    return std::nullopt;
  return subParseUserinfo(h->value, now);
}

}  // namespace

bool subUsesProxy(const Subscription& s) { return s.FetchVia.value() == FetchRoute::Proxy; }

namespace {

Result<FetchedSub> fetch(System& sys, const Subscription& s) {
  Transfer t;
  t.deadline = Clock::now() + std::chrono::seconds(effectiveTimeout(kFetchTimeout));
  t.viaProxy = subUsesProxy(s);
  auto first = parseTarget(s.URL, false);
  if (!first) return std::unexpected(first.error());
  t.target = *first;

  HeaderList fields = applyHappHeaders(s, resolveHWID(sys, s));
  auto lines = headerLines(fields);
  if (!lines) return std::unexpected(lines.error());
  CurlList headers = toList(*lines);
  // Credentials belong to the subscription's own origin: a redirect to
  // another scheme, host or port gets the other headers only.
  CurlList crossHeaders = toList(*headerLines(withoutCredentials(fields)));
  const Target origin = t.target;
  // Any host, any port: to 127.0.0.1 and the same port, where the socket
  // callback takes over.
  CurlList connectTo = toList({"::127.0.0.1:"});
  char errbuf[CURL_ERROR_SIZE] = {};
  auto handle = subFetchClient(t.viaProxy, t, headers.get(), connectTo.get(), errbuf);
  if (!handle) return std::unexpected(handle.error());
  CURL* c = handle->get();
  t.handle = c;

  std::string url = s.URL;
  CurlList resolved;  // the hop's host and addresses, kept while libcurl uses them
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now()).count();
    if (left <= 0) return err("timed out after " + std::to_string(effectiveTimeout(kFetchTimeout)) + " s");
    // In proxy mode the proxy resolves: nothing is looked up here.
    if (!t.viaProxy) {
      auto pinned = pinAddresses(t.target, t.deadline);
      if (!pinned) return std::unexpected(pinned.error());
      resolved = std::move(*pinned);
      curl().easySetopt(c, CURLOPT_RESOLVE, resolved.get());
      left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now()).count();
      if (left <= 0) return err("timed out after " + std::to_string(effectiveTimeout(kFetchTimeout)) + " s");
    }
    curl().easySetopt(c, CURLOPT_URL, url.c_str());
    curl().easySetopt(c, CURLOPT_HTTPHEADER,
                      sameOrigin(t.target, origin) ? headers.get() : crossHeaders.get());
    curl().easySetopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    t.body.clear();
    t.stopped = false;
    errbuf[0] = '\0';
    CURLcode rc = curl().easyPerform(c);
    if (t.failure) return std::unexpected(*t.failure);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
      return std::unexpected(curlFailure(c, rc, t.target, errbuf));
    }
    long code = 0;
    curl().easyGetinfo(c, CURLINFO_RESPONSE_CODE, &code);
    char* location = nullptr;
    if (isRedirect(code) && curl().easyGetinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      if (redirects == kMaxRedirects)
        return err("stopped after " + std::to_string(kMaxRedirects) + " redirects");
      url = location;
      auto next = parseTarget(url, true);
      if (!next) return std::unexpected(next.error());
      t.target = *next;
      continue;
    }
    if (code != 200) return err("subscription " + quote(s.Name) + ": HTTP " + std::to_string(code));
    FetchedSub out;
    out.userinfo = userinfoOf(c, sys.nowUnix());
    auto body = ReadSubscriptionBody(t.body);
    if (!body) {
      // A cut body is a likely cause, worth saying.
      std::string cut = t.body.size() >= kBodyLimit ? " (cut at 8 MiB)" : "";
      return err("subscription " + quote(s.Name) + ": unreadable body" + cut + ": " + body.error().message);
    }
    out.body = std::move(*body);
    if (!out.userinfo && out.body.usage) {
      out.userinfo = out.body.usage;
      out.userinfo->FetchedAt = sys.nowUnix();
    }
    return out;
  }
}

}  // namespace

Result<FetchedSub> FetchSubscriptionFull(System& sys, const Subscription& s) {
  if (auto loaded = loadCurl(); !loaded) return std::unexpected(loaded.error());
  auto r = fetch(sys, s);
  // Messages reach syslog and the web page: a URL in them (ours, a
  // redirect's, or one quoted by the library) shows no password.
  if (!r) return err(redactURLs(r.error().message));
  return r;
}

Result<std::vector<std::string>> FetchSubscription(System& sys, const Subscription& s) {
  auto r = FetchSubscriptionFull(sys, s);
  if (!r) return std::unexpected(r.error());
  return std::move(r->body.links);
}

}  // namespace tovrask
