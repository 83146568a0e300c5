// The doctor's findings of the subscriptions: caches, usage and the proxy
// they are fetched through.
#include <gtest/gtest.h>

#include <bit>

#include "check/check.h"
#include "platform/system_recording.h"

namespace tovrask {

// Runs the check of the subscriptions against a recorded system and compares the whole list of
// findings, order included. Both tests go through findings(), where checkReadConfig reads a canned
// uci export and checkSubscriptions then judges the result together with cache files, a fixed
// clock and a socket table. One test covers the caches and usage limits, the other the local proxy
// that fetches go through. PrintTo lets gtest show a finding as text when a comparison fails.
void PrintTo(const Finding& f, std::ostream* os) {
  *os << "{" << f.code << ", " << f.where << ", " << f.message << "}";
}

namespace {

// The clock of each run, from which the expiry dates are derived: kNow + 86400 lies a day ahead
// and gives no finding, kNow - 86400 falls on 2023-11-13 and is reported as expired.
constexpr int64_t kNow = 1700000000;  // 2023-11-14
constexpr int64_t kGiB = 1024LL * 1024 * 1024;

// A listening TCP socket on 127.0.0.1:10808 as /proc/net/tcp lists it:
// the kernel prints the address word in host byte order.
std::string proxyListening() {
  const char* addr = std::endian::native == std::endian::little ? "0100007F" : "7F000001";
  // The port is plain hexadecimal on either kind of host: 2A38 is 10808. State 0A is LISTEN, and
  // the heading row must yield no socket, since the test expects exactly one.
  return std::string(
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
             "inode\n"
             "   0: ") +
         addr + ":2A38 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1\n";
}

// Both nodes and userinfo are pasted in as raw JSON, so callers pass an array, an object or null
// already written out. An empty userinfo leaves the key out, as an empty value would break the
// JSON.
std::string cache(const std::string& name, const std::string& nodes, const std::string& userinfo = "") {
  return "{\"name\": \"" + name + "\", \"updated\": 1, \"nodes\": " + nodes +
         (userinfo.empty() ? "" : ", \"userinfo\": " + userinfo) + "}";
}

// Reading and checking share one Findings, so anything checkReadConfig reports also lands in the
// compared list. The clock, the uci answer and the files have to be in place before the two calls.
std::vector<Finding> findings(const std::string& uci, const std::map<std::string, std::string>& files,
                              const SocketTable& sockets) {
  RecordingSystem sys;
  sys.unixTime = kNow;
  sys.answer({"uci", "-q", "export", "xray"}, RunResult{"package xray\n\n" + uci, ""});
  sys.files = files;
  Findings out;
  CheckInput in = checkReadConfig(sys, out);
  checkSubscriptions(sys, in, sockets, out);
  return out.list();
}

// Here extra holds whole option lines, each with its leading tab and closing newline, because it
// is appended as it stands.
std::string sub(const std::string& name, const std::string& extra = "") {
  return "config subscription\n\toption name '" + name + "'\n\toption url 'https://x.test/s'\n" + extra +
         "\n";
}

TEST(CheckSubscriptions, CachesAndUsage) {
  const std::string node = R"([{"name": "a", "uri": "ss://aes-128-gcm:pw@10.0.0.1:8388"}])";
  // The same node marked stale. It does not count as a node of the last update, so "gone" is
  // reported as having none, with "1 stale kept".
  const std::string stale = R"([{"name": "a", "uri": "ss://aes-128-gcm:pw@10.0.0.1:8388", "stale": true}])";
  std::map<std::string, std::string> files = {
      {"/etc/xray/subs/ok.json",
       cache("ok", node,
             "{\"upload\": 1, \"download\": 2, \"total\": " + std::to_string(100 * kGiB) +
                 ", \"expire\": " + std::to_string(kNow + 86400) + "}")},
      {"/etc/xray/subs/empty.json", cache("empty", "null")},
      {"/etc/xray/subs/old-h2.json",
       R"({"name": "old-h2", "updated": 1, "nodes": null, "skipped": {"transport h2 removed": 3, "unparsable link": 1}})"},
      // The last update failed: the cache is what an earlier one left.
      {"/etc/xray/subs/down.json", cache("down", node)},
      {"/var/run/xray/sub-errors/down",
       R"({"time": 1699990000, "message": "fetch https://x.test/s: HTTP 503\nService Unavailable"})"},
      {"/etc/xray/subs/gone.json", cache("gone", stale)},
      {"/etc/xray/subs/old.json", cache("old", node, "{\"expire\": " + std::to_string(kNow - 86400) + "}")},
      {"/etc/xray/subs/full.json", cache("full", node,
                                         "{\"upload\": " + std::to_string(50 * kGiB) +
                                             ", \"download\": " + std::to_string(45 * kGiB + kGiB / 2) +
                                             ", \"total\": " + std::to_string(100 * kGiB) + "}")},
      // Exactly 90%: not yet.
      {"/etc/xray/subs/edge.json", cache("edge", node,
                                         "{\"download\": " + std::to_string(90 * kGiB) +
                                             ", \"total\": " + std::to_string(100 * kGiB) + "}")},
  };
  // The findings come in the order of these sections. "ok", "edge" and "off" give none; "off" has
  // no cache file either, but being disabled it is spared the sub-no-cache that "never" gets.
  std::string uci = sub("ok") + sub("never") + sub("empty") + sub("old-h2") + sub("down") + sub("gone") +
                    sub("old") + sub("full") + sub("edge") + sub("off", "\toption enabled '0'\n");
  // For "full", 50 + 45.5 = 95.5 of 100 GiB is used, shown rounded as 96%. For "down", 1699990000
  // is 10000 seconds before kNow, hence 19:26 UTC, and the newline in its message becomes "; ".
  EXPECT_EQ(
      findings(uci, files, SocketTable{}),
      (std::vector<Finding>{
          {Level::Warning, "sub-no-cache", "subscription \"never\"",
           "never fetched (no /etc/xray/subs/never.json); groups over it have no members until tovrask sub "
           "update fetches it"},
          {Level::Warning, "sub-no-nodes", "subscription \"empty\"", "its last update gave no nodes"},
          {Level::Warning, "sub-no-nodes", "subscription \"old-h2\"",
           "its last update gave no nodes (skipped: transport h2 removed 3; skipped: unparsable link 1)"},
          {Level::Warning, "sub-update-failed", "subscription \"down\"",
           "its last update failed (2023-11-14 19:26 UTC): fetch https://x.test/s: HTTP 503; Service "
           "Unavailable; groups over it keep the nodes of the cache"},
          {Level::Warning, "sub-no-nodes", "subscription \"gone\"",
           "its last update gave no nodes (1 stale kept)"},
          {Level::Warning, "sub-expired", "subscription \"old\"",
           "expired on 2023-11-13 (as its provider said on the last update)"},
          {Level::Warning, "sub-quota", "subscription \"full\"",
           "has used 96% of its traffic quota (95.5 of 100.0 GiB)"},
      }));
}

TEST(CheckSubscriptions, FetchThroughAProxy) {
  // "s" and "t" differ only in the case of the fetch_via value and must be treated alike; "d" has
  // no fetch_via and stays silent even when the proxy is down.
  const std::string uci =
      sub("s", "\toption fetch_via 'proxy'\n") + sub("t", "\toption fetch_via 'Proxy'\n") + sub("d");
  // Each subscription gets a cache with a node, so that no sub-no-cache or sub-no-nodes finding
  // mixes with those about the proxy.
  const std::map<std::string, std::string> cached = {
      {"/etc/xray/subs/s.json", cache("s", R"([{"name": "a", "uri": "x"}])")},
      {"/etc/xray/subs/t.json", cache("t", R"([{"name": "a", "uri": "x"}])")},
      {"/etc/xray/subs/d.json", cache("d", R"([{"name": "a", "uri": "x"}])")}};
  SocketTable listening{parseProcNet(proxyListening(), "tcp"), {}};
  // ASSERT ends the test here on a wrong count, before sockets[0] is indexed.
  ASSERT_EQ(listening.sockets.size(), 1u);
  EXPECT_EQ(listening.sockets[0].address, "127.0.0.1");
  EXPECT_EQ(findings(uci, cached, listening), std::vector<Finding>{});

  Finding down{Level::Warning, "fetch-proxy-down", "subscription \"s\"",
               "fetch_via proxy, but nothing listens on 127.0.0.1:10808: its updates fail"};
  Finding downT = down;
  downT.where = "subscription \"t\"";
  // An empty second member means the tables were read without error, so an empty socket list
  // counts as proof that nothing listens, and each subscription using the proxy gets its own
  // finding.
  EXPECT_EQ(findings(uci, cached, SocketTable{{}, {}}), (std::vector<Finding>{down, downT}));
  // A proxy on another port, or one that is not listening, does not serve.
  SocketTable other{parseProcNet(proxyListening(), "tcp"), {}};
  other.sockets[0].port = 10809;
  EXPECT_EQ(findings(uci, cached, other), (std::vector<Finding>{down, downT}));
  // Unreadable tables: not known, said once.
  EXPECT_EQ(findings(uci, cached, SocketTable{{}, {"open /proc/net/tcp: no such file or directory"}}),
            (std::vector<Finding>{
                {Level::Warning, "not-checked", "subscription \"s\"",
                 "whether a proxy listens on 127.0.0.1:10808: open /proc/net/tcp: no such file or "
                 "directory"}}));
}

}  // namespace
}  // namespace tovrask
