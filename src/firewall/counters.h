// Counter and set names of the ruleset, and their readers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "model/model.h"

namespace tovrask {

struct nftCount {
  uint64_t Packets = 0;
  uint64_t Bytes = 0;
};

std::string nftIdent(const std::string& s);
std::string nftRuleKey(const Rule& r);
std::string nftRuleCounter(const Rule& r);
std::string nftInCounter(const Inbound& in);

bool nftTableExists();
std::map<std::string, nftCount> nftListClients(const std::string& set);
std::map<std::string, nftCount> nftListCounters();

}  // namespace tovrask
