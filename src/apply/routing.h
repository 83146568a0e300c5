// Policy routing: the fwmark rule and the local route table, both families.
#pragma once

#include <cstdint>

#include "platform/error.h"
#include "platform/process.h"

namespace tovrask {

Status apAddRouting(uint32_t mark, uint32_t table);
void apRemoveRouting(uint32_t mark, uint32_t table);
// Runs `ip` for at most `timeoutSec` seconds; a failure reads as absence.
bool apRoutingPresent(uint32_t mark, uint32_t table, int timeoutSec = kProgramTimeout);

}  // namespace tovrask
