#pragma once
// What the core needs of a service: creation through the factory the program block
// installs, the settings the registries set and the settings file reads and writes,
// start, stop, drop, the counters the monitor reads, and destruction (which stops it
// first). proxy/ and mapper/ implement these; the core never sees their classes.
#include <functional>
#include <memory>

#include "platform/ThreadSafe.h"

class IService {
public:
  virtual ~IService() = default;

  // Main thread only.
  virtual void DoStart() = 0;
  virtual void DoStop() = 0;
  virtual void DoDrop() = 0;
  // True while the service listens (after a DoStart whose activation succeeded).
  virtual bool Listening() const = 0;

  virtual TThreadSafeString& Name() = 0;
  virtual TThreadSafeBoolean& IsEnable() = 0;
  virtual TThreadSafeInteger& Queue() = 0;
  virtual TThreadSafeInteger& Limit() = 0;
  virtual TThreadSafeInteger& Wait() = 0;
  virtual TThreadSafeInteger& Buffer() = 0;
  virtual TThreadSafeInteger& Secure() = 0;

  // The monitor's counters; TrafNow is taken and reset by each tick.
  virtual TThreadSafeInt64& TrafNow() = 0;
  virtual const TThreadSafeInt64& OnNow() const = 0;
  virtual const TThreadSafeInt64& OnTot() const = 0;
  virtual const TThreadSafeInt64& DropTot() const = 0;
  virtual const TThreadSafeInt64& TrafTot() const = 0;
};

class IProxyServer : public IService {
public:
  virtual TThreadSafeString& Host() = 0;
  virtual TThreadSafeString& User() = 0;
  virtual TThreadSafeString& Pass() = 0;
  virtual TThreadSafeInteger& Port() = 0;
  virtual TThreadSafeBoolean& IsFive() = 0;
  virtual TThreadSafeBoolean& IsFour() = 0;
  virtual TThreadSafeBoolean& IsHTTP() = 0;
};

class IPortMapper : public IService {
public:
  virtual TThreadSafeString& OwnHost() = 0;
  virtual TThreadSafeString& MapHost() = 0;
  virtual TThreadSafeInteger& OwnPort() = 0;
  virtual TThreadSafeInteger& MapPort() = 0;
  virtual TThreadSafeBoolean& IsTCP() = 0;
  virtual TThreadSafeBoolean& IsUDP() = 0;
};

// How the registries create services; installed by the program block before the
// settings are loaded.
struct TServiceFactory {
  std::function<std::unique_ptr<IProxyServer>()> NewProxyServer;
  std::function<std::unique_ptr<IPortMapper>()> NewPortMapper;
};

void SetServiceFactory(TServiceFactory AFactory);
// Throw std::logic_error while no factory makes that kind.
std::unique_ptr<IProxyServer> CreateProxyServer();
std::unique_ptr<IPortMapper> CreatePortMapper();
