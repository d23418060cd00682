#pragma once
// One listening address of a server.
#include <cstdint>
#include <string>

#include "platform/SocketAddress.h"

struct TBinding {
  std::string IP;  // numeric address text; empty = wildcard of IPVersion
  uint16_t Port = 0;  // 0 = chosen by the system (see BoundPort of the servers)
  TIPVersion IPVersion = TIPVersion::IPv4;
};
