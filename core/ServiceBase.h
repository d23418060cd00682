#pragma once
// What a proxy server and a port mapper are alike: the settings both have, the five
// monitor counters, the last refused peer and the stop flag, their listeners' stop and
// drop, and the steps of a connection's life that both take the same way (access check,
// connected, disconnected, exception). Each kind derives from TServiceOf<its interface>
// and adds its own settings, its DoStart and the handlers its servers call, which hand
// the shared steps to this class; so every log line and counter rule below exists once.
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core/ServiceInterface.h"
#include "platform/ThreadSafe.h"

class TServerContext;
class TTcpServer;
class TUdpServer;
struct TBinding;

class TServiceBase {
public:
  TServiceBase(const TServiceBase&) = delete;
  TServiceBase& operator=(const TServiceBase&) = delete;

  // An exception's message as one log line: CR removed, LF turned into a blank.
  static std::string CleanMessage(const std::string& AMessage);
  // A peer as logged and remembered in FDeny: host + ":" + port.
  static std::string PeerText(const std::string& AIP, uint16_t APort);
  static std::string PeerText(const TServerContext& AContext);

protected:
  TServiceBase() = default;
  ~TServiceBase() = default;

  // "[" + Name + "] " + AText
  std::string Line(const std::string& AText) const;

  // The kind's constructor names its listeners once; stop, drop and Shutdown act on them
  // in this order.
  void AddListener(TTcpServer& AServer);
  void AddListener(TUdpServer& AServer);
  // True while one of the listeners is active.
  bool AnyListenerActive() const;
  // The listening settings every TCP listener takes from the service: one binding, the
  // backlog, the connection limit and the terminate wait time.
  void SetListener(TTcpServer& AServer, const TBinding& ABinding) const;
  // DoStart's certificate step, before any activation: true when APrepare succeeded, else
  // the start failure is logged and this start ends there, nothing listening.
  bool Prepared(const std::function<void()>& APrepare);
  // DoStart's activation step: true when AActivate succeeded, else the listen failure is
  // logged (the caller stops the service, which finds only what did start).
  bool TryActivate(const std::function<void()>& AActivate);
  void LogStarted();
  // DoStop: nothing while no listener is active; else the stop flag first, the drop, the
  // deactivation of each listener, counters 0 and no refused peer, "Stopped".
  void StopListeners();
  // DoDrop: every connection of an active TCP listener aborted, one drop each.
  void DropConnections();
  // The first step of the kind's destructor, while its members still live: stops (a log
  // that fails cannot stop the destruction) and unhooks every listener's events.
  void Shutdown() noexcept;

  // Listener thread, OnContextCreated: the access decision. A refused peer is marked,
  // remembered in FDeny, logged as denied, its socket closed and a drop counted; false then.
  bool Admitted(TServerContext& AContext, const std::string& AOwnHost, int32_t AOwnPort);
  // Whether Admitted refused this connection, for the handlers that follow it.
  static bool Refused(const TServerContext& AContext);
  // Connection thread, OnConnect: a connection not refused is counted (open and total),
  // marked counted and logged as connected.
  void Connected(TServerContext& AContext, bool AIsHTTPS);
  // Connection thread, OnDisconnect, outside a stop: a counted connection is counted off;
  // the refused peer's end clears FDeny quietly, any other end is logged.
  void Disconnected(const TServerContext& AContext, bool AIsHTTPS);
  // Connection thread, OnException: logged (with "Log errors") unless a stop is under way
  // or the connection was refused.
  void ConnectionException(const TServerContext& AContext, const std::exception& AException);
  // TrafTot always, TrafNow only while the monitor tab is shown.
  void CountTraffic(int64_t ABytes);
  // The end of a stop: counters 0, no refused peer.
  void ResetCounters();

  TThreadSafeString FName;
  TThreadSafeInteger FQueue{0};
  TThreadSafeInteger FLimit{0};
  TThreadSafeInteger FWait{0};
  TThreadSafeInteger FBuffer{0};
  TThreadSafeInteger FSecure{0};
  TThreadSafeBoolean FIsEnable{false};

  TThreadSafeInt64 FOnNow;
  TThreadSafeInt64 FOnTot;
  TThreadSafeInt64 FDropTot;
  TThreadSafeInt64 FTrafNow;
  TThreadSafeInt64 FTrafTot;
  // The peer last refused by the access check.
  TThreadSafeString FDeny;
  // Raised first by a stop, so that the connections it ends neither log nor count.
  TThreadSafeBoolean FStop{false};

private:
  // AStep, or its failure logged as AFailure + the error; true when it succeeded.
  bool StartStep(const char* AFailure, const std::function<void()>& AStep);

  std::vector<TTcpServer*> FTcpListeners;
  std::vector<TUdpServer*> FUdpListeners;
};

// A service of the kind TKind (IProxyServer, IPortMapper): the interface's shared
// properties over the base's holders, and its stop and drop.
template <typename TKind>
class TServiceOf : public TKind, public TServiceBase {
public:
  void DoStop() override { StopListeners(); }
  void DoDrop() override { DropConnections(); }
  bool Listening() const override { return AnyListenerActive(); }

  // Each property is the holder itself; callers use Value()/SetValue() on it.
  TThreadSafeString& Name() override { return FName; }
  TThreadSafeInteger& Queue() override { return FQueue; }
  TThreadSafeInteger& Limit() override { return FLimit; }
  TThreadSafeInteger& Wait() override { return FWait; }
  TThreadSafeInteger& Buffer() override { return FBuffer; }
  TThreadSafeInteger& Secure() override { return FSecure; }
  TThreadSafeBoolean& IsEnable() override { return FIsEnable; }
  TThreadSafeInt64& TrafNow() override { return FTrafNow; }
  const TThreadSafeInt64& OnNow() const override { return FOnNow; }
  const TThreadSafeInt64& OnTot() const override { return FOnTot; }
  const TThreadSafeInt64& DropTot() const override { return FDropTot; }
  const TThreadSafeInt64& TrafTot() const override { return FTrafTot; }

  // Const views for readers that hold a const service.
  const TThreadSafeString& Name() const { return FName; }
  const TThreadSafeInteger& Queue() const { return FQueue; }
  const TThreadSafeInteger& Limit() const { return FLimit; }
  const TThreadSafeInteger& Wait() const { return FWait; }
  const TThreadSafeInteger& Buffer() const { return FBuffer; }
  const TThreadSafeInteger& Secure() const { return FSecure; }
  const TThreadSafeBoolean& IsEnable() const { return FIsEnable; }
  const TThreadSafeInt64& TrafNow() const { return FTrafNow; }

protected:
  // TryActivate, and after a failure the stop: the service is left not listening.
  bool Activated(const std::function<void()>& AActivate) {
    if (TryActivate(AActivate)) return true;
    DoStop();
    return false;
  }
};
