// Policy routing: the fwmark rule and the local route table, both families.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace tovrask {

Status apAddRouting(uint32_t mark, uint32_t table);
void apRemoveRouting(uint32_t mark, uint32_t table);
bool apRoutingPresent(uint32_t mark, uint32_t table);

}  // namespace tovrask
