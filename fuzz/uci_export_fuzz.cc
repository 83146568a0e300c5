// The UCI export reader and the mapping onto the Model on arbitrary text: no
// crash, empty list values never kept, and the mapping fails exactly when the
// reader does.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/uci.h"

using namespace tovrask;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedSections parsed = parseSections(text);
  for (const uciSection& s : parsed.sections) {
    for (const auto& [name, values] : s.Lists) {
      (void)name;
      if (values.empty()) std::abort();
      for (const std::string& v : values) {
        if (v.empty()) std::abort();
      }
    }
  }
  auto model = ParseUCIExport(text);
  if (parsed.error.empty() != model.has_value()) std::abort();
  if (!model && model.error().message != parsed.error) std::abort();
  return 0;
}
