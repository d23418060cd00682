#pragma once
// Fixture for the proxy service tests: main thread, in-memory window with its log, a
// proxy service on a free loopback port, and helpers to wait for log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/MemoryMainForm.h"
#include "proxy/ProxyServer.h"
#include "tests/support/CoreTestUtil.h"
#include "tests/support/Origin.h"

namespace Kit {

class TProxyFixture : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // A SOCKS service named "S" on 127.0.0.1 and a free port, not started.
  TProxyServer& MakeProxy(const std::string& AHost = "127.0.0.1");
  // Starts it and expects the "Started" line.
  void Start();
  uint16_t Port() const { return FProxyPort; }

  std::vector<std::string> Texts() const { return LogTexts(*FForm); }
  // Count of log texts equal to AText.
  int Count(const std::string& AText) const;
  // Waits (pumping) until a log text equals AText at least ATimes times.
  bool WaitLine(const std::string& AText, int ATimes = 1,
                std::chrono::milliseconds ATimeout = std::chrono::seconds(10));
  // Waits (pumping) until the service has no open connection counted.
  bool WaitOnNow(int64_t AValue, std::chrono::milliseconds ATimeout = std::chrono::seconds(10));
  // Pumps for a while so that late lines would show.
  void Settle(std::chrono::milliseconds AFor = std::chrono::milliseconds(300));
  // Adds a deny rule for the peer host (any port) to the global rule list.
  void DenyPeer(const std::string& APeerHost);
  // "[S] " + AText
  static std::string S(const std::string& AText) { return "[S] " + AText; }

  std::unique_ptr<TMemoryMainForm> FForm;
  std::unique_ptr<TProxyServer> FProxy;
  uint16_t FProxyPort = 0;
  std::unique_ptr<TTempDir> FDir;
};

// SOCKS 5 greeting (no auth) + CONNECT to an IPv4 target; returns the 10-byte reply.
std::string Socks5Connect(TRawClient& AClient, const std::string& AIPv4, uint16_t APort);
std::string V4Request(uint8_t ACommand, uint16_t APort, const std::string& AIPv4, const std::string& AUserId,
                      const std::string& AHost4a = {});
std::string V5Request(uint8_t ACommand, uint16_t APort, const std::string& AIPv4);
std::string Port2(uint16_t APort);
std::string Bytes(std::initializer_list<int> AList);

}  // namespace Kit
