// Policy routing: the fwmark rule and the local route table, both families.
#pragma once

#include <cstdint>

#include "platform/error.h"
#include "platform/system.h"

namespace tovrask {

// (apRoutingPresent, the read-only query: live/state.h.)
Status apAddRouting(System& sys, uint32_t mark, uint32_t table);
void apRemoveRouting(System& sys, uint32_t mark, uint32_t table);

}  // namespace tovrask
