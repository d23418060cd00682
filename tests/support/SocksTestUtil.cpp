/*
 * Gives proxy tests a service with known settings and builds the SOCKS bytes they send to it.
 * SetUp registers a form and an application folder with the global core, and TearDown takes them
 * back and clears the rules. MakeProxy must come before Start, and the waits pump the main thread
 * while they look again at the log or the connection count.
 */
#include "tests/support/SocksTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/MainForm.h"
#include "core/UlvoBase.h"
#include "platform/MainThread.h"
#include "tests/support/CoreLists.h"
#include "tests/support/CoreTestUtil.h"
#include "tests/support/NetTestUtil.h"

namespace Kit {

void TProxyFixture::SetUp() {
  MainThread::SetMainThread();
  FDir = std::make_unique<TTempDir>();
  Core().FAppPath = FDir->Path() + "/";
  FForm = std::make_unique<TMemoryMainForm>();
  FForm->SetOption(TOption::Error, true);
  SetMainForm(FForm.get());
}

void TProxyFixture::TearDown() {
  // The service goes while the form it may log to is still registered, and the form is
  // unregistered before it is freed, so the global pointer doesn't outlive it.
  FProxy.reset();
  ClearRules();
  SetMainForm(nullptr);
  FForm.reset();
  Core().FAppPath.clear();
  FDir.reset();
}

TProxyServer& TProxyFixture::MakeProxy(const std::string& AHost) {
  FProxy = std::make_unique<TProxyServer>();
  FProxyPort = FreePort(AHost);
  FProxy->Name().SetValue("S");
  FProxy->Host().SetValue(AHost);
  FProxy->Port().SetValue(FProxyPort);
  FProxy->Queue().SetValue(15);
  FProxy->Limit().SetValue(0);
  FProxy->Wait().SetValue(5);
  FProxy->Buffer().SetValue(64);
  FProxy->Secure().SetValue(0);
  FProxy->IsEnable().SetValue(true);
  FProxy->IsFive().SetValue(true);
  FProxy->IsFour().SetValue(true);
  FProxy->IsHTTP().SetValue(false);
  return *FProxy;
}

// A failed ASSERT in here ends Start alone; the calling test goes on.
void TProxyFixture::Start() {
  FProxy->DoStart();
  ASSERT_TRUE(FProxy->Listening()) << (Texts().empty() ? "" : Texts().back());
  ASSERT_EQ(Texts().back(), S("Started"));
}

int TProxyFixture::Count(const std::string& AText) const {
  auto t = Texts();
  return static_cast<int>(std::count(t.begin(), t.end(), AText));
}

bool TProxyFixture::WaitLine(const std::string& AText, int ATimes, std::chrono::milliseconds ATimeout) {
  // Counts over the whole log at each look, so lines from before the call count too.
  return PumpUntil([&] { return Count(AText) >= ATimes; }, ATimeout);
}

bool TProxyFixture::WaitOnNow(int64_t AValue, std::chrono::milliseconds ATimeout) {
  return PumpUntil([&] { return FProxy->OnNow().Value() == AValue; }, ATimeout);
}

void TProxyFixture::Settle(std::chrono::milliseconds AFor) { Pump(AFor); }

void TProxyFixture::DenyPeer(const std::string& APeerHost) { AddDenyRule(APeerHost); }

std::string Port2(uint16_t APort) {
  // High byte first: 1080 is 0x0438 and gives the bytes 04 38.
  return std::string{static_cast<char>(APort >> 8), static_cast<char>(APort & 0xFF)};
}

std::string Bytes(std::initializer_list<int> AList) {
  std::string s;
  for (int b : AList) s.push_back(static_cast<char>(b));
  return s;
}

static std::string IPv4Bytes(const std::string& AIPv4) {
  in_addr a{};
  inet_pton(AF_INET, AIPv4.c_str(), &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

std::string V4Request(uint8_t ACommand, uint16_t APort, const std::string& AIPv4, const std::string& AUserId,
                      const std::string& AHost4a) {
  // The address goes in as given: for a 4a host name the caller passes 0.0.0.x with x not 0.
  std::string s = Bytes({4, ACommand}) + Port2(APort) + IPv4Bytes(AIPv4) + AUserId + std::string(1, '\0');
  if (!AHost4a.empty()) s += AHost4a + std::string(1, '\0');
  return s;
}

std::string V5Request(uint8_t ACommand, uint16_t APort, const std::string& AIPv4) {
  // Here the port follows the address, the other way round than in version 4; 4 + 4 + 2 bytes make
  // ten.
  return Bytes({5, ACommand, 0, 1}) + IPv4Bytes(AIPv4) + Port2(APort);
}

std::string Socks5Connect(TRawClient& AClient, const std::string& AIPv4, uint16_t APort) {
  AClient.Send(Bytes({5, 1, 0}));
  // Another answer to the greeting gives an empty result; the code in the CONNECT reply is left
  // for the caller to check.
  if (AClient.Recv(2) != Bytes({5, 0})) return {};
  AClient.Send(V5Request(1, APort, AIPv4));
  return AClient.Recv(10);
}

}  // namespace Kit
