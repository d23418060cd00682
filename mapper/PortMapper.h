#pragma once
// One port-mapping service: TCP connections on OwnHost:OwnPort relayed both ways to
// MapHost:MapPort (optionally TLS toward the remote), UDP datagrams forwarded one way.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "core/ServiceBase.h"
#include "platform/ThreadSafe.h"

class TIdMappedPortTCP;
class TIdConnectionIntercept;
class TUdpServer;
class TServerContext;
struct TUdpDatagram;

class TPortMapper : public TServiceOf<IPortMapper> {
public:
  // A new mapper listens nowhere: counters 0, no refused peer, stop flag down.
  TPortMapper();
  ~TPortMapper() override;  // stops first
  TPortMapper(const TPortMapper&) = delete;
  TPortMapper& operator=(const TPortMapper&) = delete;

  // Main thread only.
  void DoStart() override;

  TThreadSafeString& OwnHost() override { return FOwnHost; }
  TThreadSafeString& MapHost() override { return FMapHost; }
  TThreadSafeInteger& OwnPort() override { return FOwnPort; }
  TThreadSafeInteger& MapPort() override { return FMapPort; }
  TThreadSafeBoolean& IsTCP() override { return FIsTCP; }
  TThreadSafeBoolean& IsUDP() override { return FIsUDP; }

  // Const views for readers that hold a const mapper.
  const TThreadSafeString& OwnHost() const { return FOwnHost; }
  const TThreadSafeString& MapHost() const { return FMapHost; }
  const TThreadSafeInteger& OwnPort() const { return FOwnPort; }
  const TThreadSafeInteger& MapPort() const { return FMapPort; }
  const TThreadSafeBoolean& IsTCP() const { return FIsTCP; }
  const TThreadSafeBoolean& IsUDP() const { return FIsUDP; }

private:
  void SetSecure();

  // Create runs in the listener thread, Connect to TCPRead in each connection's thread,
  // UDPRead on the main thread (the UDP listener hands every datagram over).
  void PortMapperCreate(TServerContext& AContext);
  void PortMapperConnect(TServerContext& AContext);
  void PortMapperDisconnect(TServerContext& AContext);
  void PortMapperException(TServerContext& AContext, const std::exception& AException);
  void PortMapperTCPRead(TIdConnectionIntercept& ASender, size_t ALen);
  void PortMapperUDPRead(const TUdpDatagram& AData);

  std::unique_ptr<TIdMappedPortTCP> FSockTCP;
  std::unique_ptr<TUdpServer> FSockUDP;
  std::unique_ptr<TIdConnectionIntercept> FStatTCP;

  TThreadSafeString FOwnHost;
  TThreadSafeString FMapHost;
  TThreadSafeInteger FOwnPort{0};
  TThreadSafeInteger FMapPort{0};
  TThreadSafeBoolean FIsTCP{false};
  TThreadSafeBoolean FIsUDP{false};
};
