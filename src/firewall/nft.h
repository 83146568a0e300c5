// The nftables interception ruleset (table inet kelmor).
#pragma once

#include <cstdint>
#include <string>

#include "firewall/devices.h"
#include "model/model.h"
#include "platform/error.h"
#include "platform/system.h"

namespace tovrask {

// The complete script; runs no nft command (device lookups run ubus/uci
// through `sys`).
std::string RenderNft(System& sys, const Model& m);

// The script for `m` with devices resolved by `dev`; pure when `dev` is.
std::string nftRender(const Model& m, const nftDeviceResolver& dev);

// The conntrack mark of a connection that went direct while no core
// listened (core_down open): 255 above the diversion mark, between it and
// the egress marks (base + 256 + i), so that it is none of theirs.
uint32_t nftDirectCtMark(uint32_t fwmarkBase);

// Renders, writes /etc/xray/nft/kelmor.nft, verifies with nft -c -f, loads
// with nft -f.
Status applyNft(System& sys, const Model& m);

// nft delete table inet kelmor; the outcome is ignored.
void apDeleteTable(System& sys);

}  // namespace tovrask
