// The nftables table of the interception ruleset. Every nft call and every
// script names it from here: nft takes family and name as two arguments
// ("nft list table inet kelmor"), a script names them together.
#pragma once

#include <string>

namespace tovrask {

inline constexpr const char* kNftFamily = "inet";
inline constexpr const char* kNftTable = "kelmor";

// "inet kelmor", as a script names the table.
inline std::string nftTableRef() { return std::string(kNftFamily) + " " + kNftTable; }

// The first lines of a script that replaces the table: declaring it first
// lets the delete always find it, so that loading the script replaces the
// whole table in one transaction.
inline std::string nftReplaceHeader() {
  return "#!/usr/sbin/nft -f\ntable " + nftTableRef() + "\ndelete table " + nftTableRef() + "\n";
}

}  // namespace tovrask
