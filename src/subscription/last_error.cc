#include "subscription/last_error.h"

#include "platform/json.h"
#include "platform/paths.h"

namespace tovrask {

namespace {

// In the run directory: a tmpfs on OpenWrt, so a record per attempt of every
// cron run costs no flash; gone at boot, when no attempt has been made.
const std::string kDir = std::string(paths::kVarRunDir) + "/sub-errors";

}  // namespace

std::string subErrorPath(const std::string& name) { return kDir + "/" + name; }

std::optional<SubLastError> subLastError(System& sys, const std::string& name) {
  auto text = sys.readStateFile(subErrorPath(name));
  if (!text) return std::nullopt;
  auto j = jsonParse(*text);
  if (!j || !j->is_object()) return std::nullopt;
  auto time = j->find("time");
  auto message = j->find("message");
  if (time == j->end() || !time->is_number_integer() || message == j->end() || !message->is_string()) {
    return std::nullopt;
  }
  return SubLastError{time->get<int64_t>(), message->get<std::string>()};
}

Status subRecordError(System& sys, const std::string& name, const SubLastError& e) {
  if (auto st = sys.mkdirAll(kDir); !st) return st;
  OrderedJson j = OrderedJson::object();
  j["time"] = e.Time;
  j["message"] = e.Message;
  return sys.writeFileAtomic(subErrorPath(name), jsonDump(j));
}

Status subClearError(System& sys, const std::string& name) { return sys.removeFile(subErrorPath(name)); }

}  // namespace tovrask
