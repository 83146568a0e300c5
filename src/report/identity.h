// The identity of a node's outbound object: the server it reaches and the
// credentials and transport it uses, and the fingerprint over them. The
// reports take the probe target from here.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json.h"

namespace tovrask {

struct stNodeIdentity {
  std::string addr;
  int64_t port = 0;
  std::string id, net, sec, sni, path;
};

// Reads the identity paths of an outbound object; a missing or mistyped
// value reads as empty text or 0.
stNodeIdentity stIdentity(const Json& ob);
// 16 lower-case hexadecimal characters: the first 8 bytes of the SHA-256 of
// "proto|addr|port|id|net|sec|sni|path".
std::string stFingerprint(const Json& ob);
// An integer, the integer part of a float, a decimal text; 0 otherwise.
int64_t stToInt(const Json& v);

}  // namespace tovrask
