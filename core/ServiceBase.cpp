#include "core/ServiceBase.h"

#include <any>

#include "core/Access.h"
#include "core/ListenerSettings.h"
#include "core/Log.h"
#include "core/UlvoBase.h"
#include "platform/MainThread.h"
#include "platform/NetServerContext.h"
#include "platform/NetTcpServer.h"
#include "platform/NetUdpServer.h"

namespace {

// What the service knows of one connection, kept in the context's user slot.
struct TConnectionMarks {
  bool Refused = false;  // by the access check, in the listener thread
  bool Counted = false;  // by the connect handler
};

TConnectionMarks& MarksOf(TServerContext& AContext) {
  if (auto* marks = std::any_cast<TConnectionMarks>(&AContext.UserData)) return *marks;
  return AContext.UserData.emplace<TConnectionMarks>();
}

TConnectionMarks MarksOf(const TServerContext& AContext) {
  const auto* marks = std::any_cast<TConnectionMarks>(&AContext.UserData);
  return marks ? *marks : TConnectionMarks{};
}

// Main thread: the hand-over runs at once, and the deactivation's wait keeps running
// the hand-overs of connection threads that are logging.
template <typename TServer>
void Deactivate(TServer& AServer) {
  if (!AServer.Active()) return;
  MainThread::Synchronize([&AServer] {
    AServer.SetActive(false);
    AServer.Bindings.clear();
  });
}

}  // namespace

bool TServiceBase::AnyListenerActive() const {
  for (const TTcpServer* s : FTcpListeners)
    if (s->Active()) return true;
  for (const TUdpServer* s : FUdpListeners)
    if (s->Active()) return true;
  return false;
}

std::string TServiceBase::CleanMessage(const std::string& AMessage) {
  std::string s;
  s.reserve(AMessage.size());
  for (char c : AMessage) {
    if (c == '\r') continue;
    s.push_back(c == '\n' ? ' ' : c);
  }
  return s;
}

std::string TServiceBase::PeerText(const std::string& AIP, uint16_t APort) { return AIP + ":" + std::to_string(APort); }

std::string TServiceBase::PeerText(const TServerContext& AContext) {
  return PeerText(AContext.PeerIP(), AContext.PeerPort());
}

std::string TServiceBase::Line(const std::string& AText) const { return "[" + FName.Value() + "] " + AText; }

void TServiceBase::AddListener(TTcpServer& AServer) { FTcpListeners.push_back(&AServer); }

void TServiceBase::AddListener(TUdpServer& AServer) { FUdpListeners.push_back(&AServer); }

void TServiceBase::SetListener(TTcpServer& AServer, const TBinding& ABinding) const {
  AServer.Bindings.clear();
  AServer.Bindings.push_back(ABinding);
  AServer.ListenQueue = FQueue.Value();
  AServer.MaxConnections = FLimit.Value();
  AServer.TerminateWaitTime = ScaledSetting(FWait.Value(), 1000);
}

bool TServiceBase::StartStep(const char* AFailure, const std::function<void()>& AStep) {
  try {
    AStep();
    return true;
  } catch (const std::exception& e) {
    LogLineOrReport(Line(std::string(AFailure) + e.what()));
    return false;
  }
}

bool TServiceBase::Prepared(const std::function<void()>& APrepare) { return StartStep("Start failed: ", APrepare); }

bool TServiceBase::TryActivate(const std::function<void()>& AActivate) {
  return StartStep("Listen failed: ", AActivate);
}

void TServiceBase::LogStarted() { LogLineOrReport(Line("Started")); }

void TServiceBase::StopListeners() {
  if (!AnyListenerActive()) return;
  FStop.SetValue(true);
  DropConnections();
  for (TTcpServer* s : FTcpListeners) Deactivate(*s);
  for (TUdpServer* s : FUdpListeners) Deactivate(*s);
  ResetCounters();
  LogLineOrReport(Line("Stopped"));
}

void TServiceBase::DropConnections() {
  for (TTcpServer* s : FTcpListeners) {
    if (!s->Active()) continue;
    MainThread::Synchronize([this, s] {
      // Under the context-list lock: only abort and count here, never log or wait. Abort
      // only shuts the socket down and wakes its thread, which closes it.
      s->ForEachContext([this](TServerContext& AContext) {
        AContext.Connection().Abort();
        FDropTot.Increment();
      });
    });
  }
}

void TServiceBase::Shutdown() noexcept {
  try {
    StopListeners();
  } catch (...) {
    // A log file that cannot be written must not end the program while it shuts down.
  }
  // Stopped: no connection thread or listener runs any more.
  for (TTcpServer* s : FTcpListeners) {
    s->OnContextCreated = nullptr;
    s->OnPrepare = nullptr;
    s->OnConnect = nullptr;
    s->OnExecute = nullptr;
    s->OnDisconnect = nullptr;
    s->OnException = nullptr;
  }
  for (TUdpServer* s : FUdpListeners) s->OnUDPRead = nullptr;
}

bool TServiceBase::Admitted(TServerContext& AContext, const std::string& AOwnHost, int32_t AOwnPort) {
  const std::string ip = AContext.PeerIP();
  const uint16_t port = AContext.PeerPort();
  if (HaveAccess(AOwnHost, ip, AOwnPort, port)) return true;
  // Marked first: whatever happens below, this connection goes no further.
  MarksOf(AContext).Refused = true;
  const std::string peer = PeerText(ip, port);
  FDeny.SetValue(peer);
  LogLineOrReport(Line("Denied: " + peer));
  AContext.Connection().Close();
  FDropTot.Increment();
  return false;
}

bool TServiceBase::Refused(const TServerContext& AContext) { return MarksOf(AContext).Refused; }

void TServiceBase::Connected(TServerContext& AContext, bool AIsHTTPS) {
  TConnectionMarks& marks = MarksOf(AContext);
  if (marks.Refused) return;
  FOnNow.Increment();
  FOnTot.Increment();
  marks.Counted = true;
  LogLineOrReport(Line("Connected: " + PeerText(AContext)), AIsHTTPS);
}

void TServiceBase::Disconnected(const TServerContext& AContext, bool AIsHTTPS) {
  if (FStop.Value()) return;
  const TConnectionMarks marks = MarksOf(AContext);
  if (marks.Counted) FOnNow.Decrement();  // a refused connection is never counted
  const std::string peer = PeerText(AContext);
  const std::string deny = FDeny.Value();
  if (!deny.empty() && deny == peer) {
    FDeny.SetValue("");
    return;
  }
  LogLineOrReport(Line("Disconnected: " + peer), AIsHTTPS);
}

void TServiceBase::ConnectionException(const TServerContext& AContext, const std::exception& AException) {
  if (FStop.Value() || Refused(AContext)) return;
  LogLineOrReport(Line("Exception: " + CleanMessage(AException.what())), false, true);
}

void TServiceBase::CountTraffic(int64_t ABytes) {
  FTrafTot.Add(ABytes);
  if (Core().FMonitorShown.Value()) FTrafNow.Add(ABytes);
}

void TServiceBase::ResetCounters() {
  FOnNow.Reset();
  FOnTot.Reset();
  FDropTot.Reset();
  FTrafNow.Reset();
  FTrafTot.Reset();
  FDeny.SetValue("");
}
