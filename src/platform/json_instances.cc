// The one compilation of the JSON types' members (see json.h); the linker
// keeps only the members that the program uses.
#include "platform/json.h"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
