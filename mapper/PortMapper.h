#pragma once
// One port-mapping service: TCP connections on OwnHost:OwnPort relayed both ways to
// MapHost:MapPort (optionally TLS toward the remote), UDP datagrams forwarded one way.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "core/Service.h"
#include "core/ServiceStats.h"
#include "platform/ThreadSafe.h"

class TIdMappedPortTCP;
class TIdConnectionIntercept;
class TUdpServer;
class TServerContext;
struct TUdpDatagram;

class TPortMapper : public IPortMapper {
public:
  // Create: components, handlers, holders; counters 0, no refused peer, stop flag down.
  TPortMapper();
  // Destroy: stops the service first.
  ~TPortMapper() override;
  TPortMapper(const TPortMapper&) = delete;
  TPortMapper& operator=(const TPortMapper&) = delete;

  // Main thread only.
  void DoStart() override;
  void DoStop() override;
  void DoDrop() override;
  bool Listening() const override;

  // Each property is the holder itself; callers use Value()/SetValue() on it.
  TThreadSafeString& Name() override { return FName; }
  TThreadSafeString& OwnHost() override { return FOwnHost; }
  TThreadSafeString& MapHost() override { return FMapHost; }
  TThreadSafeInteger& OwnPort() override { return FOwnPort; }
  TThreadSafeInteger& MapPort() override { return FMapPort; }
  TThreadSafeInteger& Queue() override { return FQueue; }
  TThreadSafeInteger& Limit() override { return FLimit; }
  TThreadSafeInteger& Wait() override { return FWait; }
  TThreadSafeInteger& Buffer() override { return FBuffer; }
  TThreadSafeInteger& Secure() override { return FSecure; }
  TThreadSafeInt64& TrafNow() override { return FStats.FTrafNow; }
  TThreadSafeBoolean& IsEnable() override { return FIsEnable; }
  TThreadSafeBoolean& IsTCP() override { return FIsTCP; }
  TThreadSafeBoolean& IsUDP() override { return FIsUDP; }
  const TThreadSafeInt64& OnNow() const override { return FStats.FOnNow; }
  const TThreadSafeInt64& OnTot() const override { return FStats.FOnTot; }
  const TThreadSafeInt64& DropTot() const override { return FStats.FDropTot; }
  const TThreadSafeInt64& TrafTot() const override { return FStats.FTrafTot; }

  // Const views for readers that hold a const mapper (settings writer, conflict tests).
  const TThreadSafeString& Name() const { return FName; }
  const TThreadSafeString& OwnHost() const { return FOwnHost; }
  const TThreadSafeString& MapHost() const { return FMapHost; }
  const TThreadSafeInteger& OwnPort() const { return FOwnPort; }
  const TThreadSafeInteger& MapPort() const { return FMapPort; }
  const TThreadSafeInteger& Queue() const { return FQueue; }
  const TThreadSafeInteger& Limit() const { return FLimit; }
  const TThreadSafeInteger& Wait() const { return FWait; }
  const TThreadSafeInteger& Buffer() const { return FBuffer; }
  const TThreadSafeInteger& Secure() const { return FSecure; }
  const TThreadSafeInt64& TrafNow() const { return FStats.FTrafNow; }
  const TThreadSafeBoolean& IsEnable() const { return FIsEnable; }
  const TThreadSafeBoolean& IsTCP() const { return FIsTCP; }
  const TThreadSafeBoolean& IsUDP() const { return FIsUDP; }

private:
  void SetSecure();
  std::string Line(const std::string& AText) const { return FStats.Line(AText); }

  // Connection and datagram handlers.
  void PortMapperCreate(TServerContext& AContext);
  void PortMapperConnect(TServerContext& AContext);
  void PortMapperDisconnect(TServerContext& AContext);
  void PortMapperException(TServerContext& AContext, const std::exception& AException);
  void PortMapperTCPRead(TIdConnectionIntercept& ASender, size_t ALen);
  void PortMapperUDPRead(const TUdpDatagram& AData);
  void CountTraffic(int64_t ABytes) { FStats.CountTraffic(ABytes); }

  std::unique_ptr<TIdMappedPortTCP> FSockTCP;
  std::unique_ptr<TUdpServer> FSockUDP;
  std::unique_ptr<TIdConnectionIntercept> FStatTCP;

  TThreadSafeString FName;
  TThreadSafeString FOwnHost;
  TThreadSafeString FMapHost;
  TThreadSafeInteger FOwnPort{0};
  TThreadSafeInteger FMapPort{0};
  TThreadSafeInteger FQueue{0};
  TThreadSafeInteger FLimit{0};
  TThreadSafeInteger FWait{0};
  TThreadSafeInteger FBuffer{0};
  TThreadSafeInteger FSecure{0};
  TThreadSafeBoolean FIsEnable{false};
  TThreadSafeBoolean FIsTCP{false};
  TThreadSafeBoolean FIsUDP{false};
  // Counters, refused peer and stop flag; after FName, whose value its lines carry.
  TServiceStats FStats{FName};
};
