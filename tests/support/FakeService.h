#pragma once
// Services for the core's own tests: they keep the settings and counters the core sets
// and reads, record every start, stop and drop, and never open a socket.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ServiceInterface.h"

namespace Kit {

// Every DoStart, DoStop and DoDrop of any fake since the last clear, as "Start <Name>",
// "Stop <Name>", "Drop <Name>"; and "Destroy <Name>" when one is freed.
std::vector<std::string>& FakeServiceCalls();

template <typename TInterface>
class TFakeService : public TInterface {
public:
  ~TFakeService() override { FakeServiceCalls().push_back("Destroy " + FName.Value()); }
  void DoStart() override {
    FakeServiceCalls().push_back("Start " + FName.Value());
    if (FailStart) throw std::runtime_error("start of " + FName.Value() + " failed");
    FListening = true;
  }
  void DoStop() override {
    FakeServiceCalls().push_back("Stop " + FName.Value());
    FListening = false;
  }
  bool Listening() const override { return FListening; }
  void DoDrop() override { FakeServiceCalls().push_back("Drop " + FName.Value()); }

  TThreadSafeString& Name() override { return FName; }
  TThreadSafeBoolean& IsEnable() override { return FIsEnable; }
  TThreadSafeInteger& Queue() override { return FQueue; }
  TThreadSafeInteger& Limit() override { return FLimit; }
  TThreadSafeInteger& Wait() override { return FWait; }
  TThreadSafeInteger& Buffer() override { return FBuffer; }
  TThreadSafeInteger& Secure() override { return FSecure; }
  TThreadSafeInt64& TrafNow() override { return FTrafNow; }
  const TThreadSafeInt64& OnNow() const override { return FOnNow; }
  const TThreadSafeInt64& OnTot() const override { return FOnTot; }
  const TThreadSafeInt64& DropTot() const override { return FDropTot; }
  const TThreadSafeInt64& TrafTot() const override { return FTrafTot; }

  // Test side: DoStart raises instead of listening.
  bool FailStart = false;
  // Test side: what the service would have counted.
  TThreadSafeInt64 FOnNow, FOnTot, FDropTot, FTrafNow, FTrafTot;

private:
  bool FListening = false;
  TThreadSafeString FName;
  TThreadSafeBoolean FIsEnable;
  TThreadSafeInteger FQueue, FLimit, FWait, FBuffer, FSecure;
};

class TFakeProxyServer : public TFakeService<IProxyServer> {
public:
  TThreadSafeString& Host() override { return FHost; }
  TThreadSafeString& User() override { return FUser; }
  TThreadSafeString& Pass() override { return FPass; }
  TThreadSafeInteger& Port() override { return FPort; }
  TThreadSafeBoolean& IsFive() override { return FIsFive; }
  TThreadSafeBoolean& IsFour() override { return FIsFour; }
  TThreadSafeBoolean& IsHTTP() override { return FIsHTTP; }

private:
  TThreadSafeString FHost, FUser, FPass;
  TThreadSafeInteger FPort;
  TThreadSafeBoolean FIsFive, FIsFour, FIsHTTP;
};

class TFakePortMapper : public TFakeService<IPortMapper> {
public:
  TThreadSafeString& OwnHost() override { return FOwnHost; }
  TThreadSafeString& MapHost() override { return FMapHost; }
  TThreadSafeInteger& OwnPort() override { return FOwnPort; }
  TThreadSafeInteger& MapPort() override { return FMapPort; }
  TThreadSafeBoolean& IsTCP() override { return FIsTCP; }
  TThreadSafeBoolean& IsUDP() override { return FIsUDP; }

private:
  TThreadSafeString FOwnHost, FMapHost;
  TThreadSafeInteger FOwnPort, FMapPort;
  TThreadSafeBoolean FIsTCP, FIsUDP;
};

// The core makes fakes from now on.
void InstallFakeServices();

}  // namespace Kit
