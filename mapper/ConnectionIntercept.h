#pragma once
// A receive tap that several TCP connections share: attached to a connection, it sees
// every byte read from that connection's socket before anyone consumes it.
#include <cstddef>
#include <functional>

#include "platform/NetConnection.h"

class TIdConnectionIntercept {
public:
  using TReceiveEvent = std::function<void(TIdConnectionIntercept& ASender, const char* AData, size_t ALen)>;

  TIdConnectionIntercept() = default;
  TIdConnectionIntercept(const TIdConnectionIntercept&) = delete;
  TIdConnectionIntercept& operator=(const TIdConnectionIntercept&) = delete;

  // Set before any connection is attached and cleared only after every one is detached.
  TReceiveEvent OnReceive;

  // Owner thread of AConnection.
  void Attach(TConnection& AConnection) {
    AConnection.OnReceive = [this](const char* AData, size_t ALen) {
      if (OnReceive) OnReceive(*this, AData, ALen);
    };
  }
  void Detach(TConnection& AConnection) { AConnection.OnReceive = nullptr; }
};
