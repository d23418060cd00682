#pragma once
// A receive tap that several TCP connections share: attached to a connection, it learns
// the count of every byte received on that connection's socket, also of bytes that the
// relay moves inside the kernel (which is why it sees counts, not the bytes).
#include <cstddef>
#include <functional>

#include "platform/NetConnection.h"

class TIdConnectionIntercept {
public:
  using TReceiveEvent = std::function<void(TIdConnectionIntercept& ASender, size_t ALen)>;

  TIdConnectionIntercept() = default;
  TIdConnectionIntercept(const TIdConnectionIntercept&) = delete;
  TIdConnectionIntercept& operator=(const TIdConnectionIntercept&) = delete;

  // Set before any connection is attached and cleared only after every one is detached.
  TReceiveEvent OnReceive;

  // Owner thread of AConnection.
  void Attach(TConnection& AConnection) {
    AConnection.OnReceiveCount = [this](size_t ALen) {
      if (OnReceive) OnReceive(*this, ALen);
    };
  }
  void Detach(TConnection& AConnection) { AConnection.OnReceiveCount = nullptr; }
};
