/*
 * Accepts a name only when it can stand as a single path component; 250 bytes plus ".json" make
 * exactly 255.
 */
#include "subscription/names.h"

namespace tovrask {

Status checkSubName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.size() > kMaxSubName) {
    return err("the name cannot be used as a file name");
  }
  return {};
}

}  // namespace tovrask
