#include "live/core.h"

#include <charconv>
#include <memory>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace tovrask {

namespace {

// A line of /proc/net/{tcp,udp}{,6}: "sl local rem st ...", the local
// address as hex ADDRESS:PORT and the state as two hex digits. 0A is
// TCP_LISTEN; a UDP socket that is bound but not connected shows 07
// (TCP_CLOSE), a connected one 01.
void parseLine(std::string_view line, bool tcp, std::set<int>& ports) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size() && fields.size() < 4) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 4 || !fields[0].ends_with(':')) return;  // the heading, or not a socket
  if (fields[3] != (tcp ? "0A" : "07")) return;
  std::string_view local = fields[1];
  size_t colon = local.rfind(':');
  if (colon == std::string_view::npos) return;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(local.data() + colon + 1, local.data() + local.size(), port, 16);
  if (ec != std::errc() || end != local.data() + local.size() || port == 0 || port > 65535) return;
  ports.insert(static_cast<int>(port));
}

// Longest line kept: a socket's line is about 150 bytes.
constexpr size_t kMaxLine = 4096;

// Reads `path` a buffer at a time until its end or `deadlineMs`.
void readTable(System& sys, const char* path, bool tcp, int64_t deadlineMs, std::set<int>& ports) {
  int fd = sys.openRead(path, true);
  if (fd < 0) return;
  auto buf = std::make_unique<char[]>(64 * 1024);
  std::string line;
  while (sys.monotonicMs() < deadlineMs) {
    ssize_t n = readSome(fd, buf.get(), 64 * 1024);
    if (n <= 0) break;
    for (ssize_t k = 0; k < n; ++k) {
      char c = buf[k];
      if (c == '\n') {
        parseLine(line, tcp, ports);
        line.clear();
      } else if (line.size() < kMaxLine) {
        line += c;
      }
    }
  }
  if (!line.empty()) parseLine(line, tcp, ports);
  closeFd(fd);
}

}  // namespace

std::string liveParseServiceList(std::string_view reply, const std::string& service) {
  if (trimSpace(reply).empty()) return "stopped";  // procd answered with nothing: no such service
  auto doc = jsonParse(reply);
  if (!doc || !doc->is_object()) return "unknown";
  auto svc = doc->find(service);
  if (svc == doc->end()) return "stopped";
  if (!svc->is_object()) return "unknown";
  auto instances = svc->find("instances");
  if (instances == svc->end()) return "stopped";
  if (!instances->is_object()) return "unknown";
  bool respawning = false, halted = false;
  for (const auto& [name, in] : instances->items()) {
    if (!in.is_object()) return "unknown";
    auto running = in.find("running");
    if (running != in.end() && running->is_boolean() && running->get<bool>()) return "running";
    if (in.contains("respawn")) {
      respawning = true;
    } else {
      halted = true;
    }
  }
  if (respawning) return "respawning";
  return halted ? "failed" : "stopped";
}

std::string liveCoreState(System& sys) {
  RunResult r = sys.runOutput({"ubus", "call", "service", "list", R"({"name":"xray"})"});
  if (!r.ok()) return "unknown";
  return liveParseServiceList(r.output, "xray");
}

void liveParseProcNet(std::string_view text, bool tcp, std::set<int>& ports) {
  for (const auto& line : split(text, "\n")) parseLine(line, tcp, ports);
}

liveListeners liveReadListeners(System& sys) {
  liveListeners out;
  int seconds = sys.timeLimit(kProgramTimeout);
  if (seconds == 0) return out;
  int64_t deadline = sys.monotonicMs() + int64_t{seconds} * 1000;
  const struct {
    const char* path;
    bool tcp;
  } tables[] = {
      {"/proc/net/tcp", true}, {"/proc/net/tcp6", true}, {"/proc/net/udp", false}, {"/proc/net/udp6", false}};
  for (const auto& t : tables) {
    readTable(sys, t.path, t.tcp, deadline, t.tcp ? out.tcp : out.udp);
  }
  return out;
}

}  // namespace tovrask
