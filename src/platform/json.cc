#include "platform/json.h"

namespace tovrask {

namespace {

// <, > and & can only occur inside strings in JSON text, so escaping them
// after dumping is exact.
std::string escapeHtml(std::string s) {
  size_t extra = 0;
  for (char c : s) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

template <class J>
std::string dumpAny(const J& v, JsonStyle style) {
  int indent = style == JsonStyle::Indented ? 2 : -1;
  return escapeHtml(v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

template <class J>
Result<J> parseAny(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
}

}  // namespace

std::string jsonDump(const Json& v, JsonStyle style) { return dumpAny(v, style); }
std::string jsonDump(const OrderedJson& v, JsonStyle style) { return dumpAny(v, style); }

Result<Json> jsonParse(std::string_view text) { return parseAny<Json>(text); }
Result<OrderedJson> jsonParseOrdered(std::string_view text) { return parseAny<OrderedJson>(text); }

}  // namespace tovrask
