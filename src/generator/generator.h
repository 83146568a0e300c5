// Entry points of the config generator.
#pragma once

#include <string>
#include <vector>

#include "model/model.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tovrask {

// The document for a Model, with the statistics API.
Result<Json> BuildConfig(const Model& m);
Result<Json> buildConfigInternal(const Model& m, bool withAPI);

// The document for bare share-link lines (one group "main", no API).
Result<Json> BuildConfigFromLinks(const std::vector<std::string>& links);

}  // namespace tovrask
