// Registries and shutdown with real services: start and stop around New and Edit while
// the services run, SaveAndClose, and rule edits while listener threads decide.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/Access.h"
#include "core/Log.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "core/UlvoBase.h"
#include "mapper/PortMapper.h"
#include "platform/MainThread.h"
#include "support/HeadlessWindow.h"
#include "support/MapperTestUtil.h"
#include "support/NetTestUtil.h"
#include "tests/support/CoreLists.h"
#include "tests/support/CoreTestUtil.h"
#include "tests/support/ServiceWiring.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Kit::ReadFile;
using Lines = std::vector<std::string>;

class RegistryRunning : public testing::Test {
protected:
  void SetUp() override {
    MainThread::SetMainThread();
    InitUlvo();  // a test may end the core's life (SaveAndClose)
    FSavedAppPath = Core().FAppPath;
    Core().FAppPath = FDir.Path() + "/";
    SetMainForm(&FForm);
  }
  void TearDown() override {
    if (FForm.MonitorTimerEnabled()) FForm.StartStop();
    Core().ClearEntries();
    CloseLog();
    SetMainForm(nullptr);
    Core().FAppPath = FSavedAppPath;
  }
  // Log texts without time stamps.
  Lines Logged() const { return Kit::LogTexts(FForm); }
  // Start and stop lines logged from line AFrom on (connection lines left out).
  Lines LoggedSince(size_t AFrom) const {
    Lines all = Logged(), r;
    for (size_t i = AFrom; i < all.size(); ++i)
      if (all[i].ends_with("] Started") || all[i].ends_with("] Stopped")) r.push_back(all[i]);
    return r;
  }
  int NewSocks(const std::string& AName, int APort, const std::string& AEnable = "") {
    return NewProxyServer({.Name = AName, .Host = "127.0.0.1", .Port = std::to_string(APort), .Enable = AEnable});
  }
  // A TCP-only mapper from 127.0.0.1:AOwnPort to 127.0.0.1:AMapPort.
  int NewTcpMapper(const std::string& AName, int AOwnPort, int AMapPort) {
    return NewPortMapper({.Name = AName,
                          .OwnHost = "127.0.0.1",
                          .OwnPort = std::to_string(AOwnPort),
                          .MapHost = "127.0.0.1",
                          .MapPort = std::to_string(AMapPort),
                          .TCP = "-1",
                          .UDP = "0"});
  }
  // A loopback connection that the service accepts; true when it connected.
  bool Reachable(int APort) {
    int fd = Kit::ConnectTcp("127.0.0.1", APort, 2000);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  Kit::TTempDir FDir;
  std::string FSavedAppPath;
  Kit::THeadlessWindow FForm;
};

TEST_F(RegistryRunning, NewStartsOnlyWhileRunningAndOnlyWhenEnabled) {
  int p1 = Kit::FreeTcpPort(), p2 = Kit::FreeTcpPort(), p3 = Kit::FreeTcpPort();
  ASSERT_EQ(NewSocks("Stopped", p1), 0);
  EXPECT_FALSE(Kit::ProxyListening(0));
  EXPECT_TRUE(Logged().empty());

  FForm.StartStop();
  ASSERT_TRUE(FForm.MonitorTimerEnabled());
  EXPECT_TRUE(Kit::ProxyListening(0));
  size_t mark = Logged().size();
  ASSERT_EQ(NewSocks("Live", p2), 1);
  EXPECT_TRUE(Kit::ProxyListening(1));
  EXPECT_EQ(LoggedSince(mark), Lines{"[Live] Started"});
  EXPECT_TRUE(Reachable(p2));
  ASSERT_EQ(NewSocks("Off", p3, "0"), 2);
  EXPECT_FALSE(Kit::ProxyListening(2));
  EXPECT_EQ(LoggedSince(mark), Lines{"[Live] Started"});

  int m1 = Kit::FreeTcpPort();
  ASSERT_EQ(NewTcpMapper("Relay", m1, p2), 0);
  EXPECT_EQ(LoggedSince(mark), (Lines{"[Live] Started", "[Relay] Started"}));
  EXPECT_TRUE(Reachable(m1));
}

TEST_F(RegistryRunning, EditStopsAndRestartsUnderOldAndNewName) {
  int p1 = Kit::FreeTcpPort(), p2 = Kit::FreeTcpPort();
  ASSERT_EQ(NewSocks("Web", p1), 0);
  FForm.StartStop();
  FForm.SetCell(TGrid::Monitor, 2, 0, "12");
  size_t mark = Logged().size();
  FForm.SetSelected(TGrid::Proxy, 0);
  ASSERT_TRUE(EditProxyServer("Web", {.Name = "Web2", .Host = "127.0.0.1", .Port = std::to_string(p2)}));
  EXPECT_EQ(LoggedSince(mark), (Lines{"[Web] Stopped", "[Web2] Started"}));
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 0), (Lines{"Web2", "0", "0", "0", "0 B/s", "0 B"}));
  EXPECT_TRUE(Reachable(p2));
  EXPECT_FALSE(Reachable(p1));

  // Enabled to disabled: stopped, not started again.
  mark = Logged().size();
  ASSERT_TRUE(
      EditProxyServer("Web2", {.Name = "Web2", .Host = "127.0.0.1", .Port = std::to_string(p2), .Enable = "0"}));
  EXPECT_EQ(LoggedSince(mark), Lines{"[Web2] Stopped"});
  EXPECT_FALSE(Kit::ProxyListening(0));
  // Disabled to enabled: started.
  mark = Logged().size();
  ASSERT_TRUE(
      EditProxyServer("Web2", {.Name = "Web2", .Host = "127.0.0.1", .Port = std::to_string(p2), .Enable = "-1"}));
  EXPECT_EQ(LoggedSince(mark), Lines{"[Web2] Started"});
  EXPECT_TRUE(Kit::ProxyListening(0));

  // With no selected row the service keeps its new settings and stays stopped.
  FForm.SetSelected(TGrid::Proxy, -1);
  mark = Logged().size();
  EXPECT_FALSE(EditProxyServer("Web2", {.Name = "Web3", .Host = "127.0.0.1", .Port = std::to_string(p1)}));
  EXPECT_EQ(LoggedSince(mark), Lines{"[Web2] Stopped"});
  EXPECT_EQ(FForm.ErrorBoxes().back(), "This action requires selected proxy server");
  EXPECT_FALSE(Kit::ProxyListening(0));
  EXPECT_EQ(Core().Proxies()[0]->Name().Value(), "Web3");
}

TEST_F(RegistryRunning, EditPortMapperRestartsARunningMapper) {
  int own = Kit::FreeTcpPort(), target = Kit::FreeTcpPort();
  ASSERT_EQ(NewTcpMapper("Map", own, target), 0);
  FForm.StartStop();
  size_t mark = Logged().size();
  FForm.SetSelected(TGrid::Mapper, 0);
  // Only the remote side changes: the list row stays, the mapper restarts all the same.
  ASSERT_TRUE(EditPortMapper("Map", {.Name = "Map",
                                     .OwnHost = "127.0.0.1",
                                     .OwnPort = std::to_string(own),
                                     .MapHost = "127.0.0.1",
                                     .MapPort = "9",
                                     .TCP = "-1",
                                     .UDP = "0"}));
  EXPECT_EQ(LoggedSince(mark), (Lines{"[Map] Stopped", "[Map] Started"}));
  EXPECT_EQ(Core().Mappers()[0]->MapPort().Value(), 9);
}

TEST_F(RegistryRunning, StartWithNothingRefusesOutsideStartUpOnly) {
  FForm.StartStop();
  EXPECT_FALSE(FForm.MonitorTimerEnabled());
  ASSERT_EQ(FForm.ErrorBoxes().size(), 1u);
  EXPECT_EQ(FForm.ErrorBoxes()[0], "No servers to be started");
  FForm.SetStartingUp(true);
  FForm.StartStop();
  EXPECT_TRUE(FForm.MonitorTimerEnabled());
}

TEST_F(RegistryRunning, MonitorTickShowsCountersOnlyOnTheMonitorTab) {
  int p1 = Kit::FreeTcpPort();
  FForm.SetOption(TOption::Update, false);
  ASSERT_EQ(NewSocks("Web", p1), 0);
  FForm.StartStop();
  ASSERT_TRUE(Reachable(p1));
  ASSERT_TRUE(Kit::PumpUntil([&] { return Core().Proxies()[0]->OnTot().Value() == 1; }, 5s));
  FForm.MonitorTick();  // settings tab: nothing changes
  EXPECT_EQ(FForm.Cell(TGrid::Monitor, 2, 0), "0");
  FForm.SetActiveTab(3);
  FForm.MonitorTick();
  EXPECT_EQ(FForm.Cell(TGrid::Monitor, 2, 0), "1");
  FForm.StartStop();
  EXPECT_EQ(FForm.Row(TGrid::Monitor, 0), (Lines{"Web", "0", "0", "0", "0 B/s", "0 B"}));
}

// ---- SaveAndClose ----

TEST_F(RegistryRunning, CloseWhileStoppedSavesClosesAndFrees) {
  int calls = 0;
  FForm.SetOnStartButtonClick([&] { ++calls; });
  FForm.SetOption(TOption::Log, true);
  ASSERT_EQ(NewSocks("Web", Kit::FreeTcpPort()), 0);
  ASSERT_EQ(
      NewAccessRestriction({.Name = "Rule", .OwnHost = "0.0.0.0", .OwnPort = "0", .RemHost = "::", .RemPort = "0"}), 0);
  SaveAndClose(true);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(Core().Proxies().empty());
  EXPECT_TRUE(Core().Mappers().empty());
  EXPECT_TRUE(Core().Rules().empty());
  EXPECT_FALSE(HaveLog());
  EXPECT_EQ(Logged(), Lines{"[Main] Settings saved"});
  std::string ini = ReadFile(FDir.Path() + "/Quillmor.ini");
  EXPECT_NE(ini.find("[Web]\nType=Proxy\n"), std::string::npos);
  EXPECT_NE(ini.find("[Rule]\nType=Access\n"), std::string::npos);
  // Empty lists stay empty on a second call.
  SaveAndClose(false);
  EXPECT_TRUE(Core().Proxies().empty());
}

TEST_F(RegistryRunning, CloseWhileRunningStopsFirstAndLogsBeforeClosingTheLog) {
  FForm.SetOption(TOption::Log, true);
  int p1 = Kit::FreeTcpPort(), m1 = Kit::FreeTcpPort();
  ASSERT_EQ(NewSocks("Web", p1), 0);
  ASSERT_EQ(NewSocks("Idle", Kit::FreeTcpPort(), "0"), 1);
  ASSERT_EQ(NewTcpMapper("Map", m1, p1), 0);
  FForm.StartStop();
  SaveAndClose(true);
  EXPECT_FALSE(FForm.MonitorTimerEnabled());
  EXPECT_FALSE(HaveLog());
  std::string log = ReadFile(FDir.Path() + "/Quillmor.log");
  std::vector<std::string> texts;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) texts.push_back(l.substr(l.find("] ") + 2));
  EXPECT_EQ(texts,
            (Lines{"[Web] Started", "[Map] Started", "[Web] Stopped", "[Map] Stopped", "[Main] Settings saved"}));
  EXPECT_TRUE(Core().Proxies().empty());
  EXPECT_FALSE(Reachable(p1));
}

TEST_F(RegistryRunning, CloseWithoutSaveLeavesTheFile) {
  std::ofstream(FDir.Path() + "/Quillmor.ini") << "as it was";
  ASSERT_EQ(NewSocks("Web", Kit::FreeTcpPort()), 0);
  SaveAndClose(false);
  EXPECT_EQ(ReadFile(FDir.Path() + "/Quillmor.ini"), "as it was");
  EXPECT_TRUE(Core().Proxies().empty());
  EXPECT_TRUE(Logged().empty());
}

// A save that fails does not keep the program from closing: its error is logged and
// raised to the window once the services are stopped, the log closed and every entry
// freed; a second close does nothing (it would save the emptied lists).
TEST_F(RegistryRunning, AFailedSaveIsLoggedAndRaisedAndTheCloseGoesOn) {
  FForm.SetOption(TOption::Log, true);
  int port = Kit::FreeTcpPort();
  ASSERT_EQ(NewSocks("Web", port), 0);
  FForm.StartStop();
  ASSERT_TRUE(Reachable(port));
  fs::create_directory(FDir.Path() + "/Quillmor.ini");  // cannot be replaced by a file
  try {
    SaveAndClose(true);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to write settings file " + FDir.Path() + "/Quillmor.ini"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(HaveLog());
  EXPECT_TRUE(Core().Proxies().empty());
  EXPECT_FALSE(FForm.MonitorTimerEnabled());
  EXPECT_FALSE(Reachable(port));
  const std::string log = ReadFile(FDir.Path() + "/Quillmor.log");
  EXPECT_NE(log.find("] [Web] Stopped\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] [Main] Unable to write settings file " + FDir.Path() + "/Quillmor.ini"), std::string::npos)
      << log;
  fs::remove(FDir.Path() + "/Quillmor.ini");
  EXPECT_NO_THROW(SaveAndClose(true));
  SaveSettings();  // nothing is saved once the close has begun
  EXPECT_FALSE(fs::exists(FDir.Path() + "/Quillmor.ini"));
}

// ---- Rule edits while connections are decided ----

TEST(RegistryConcurrency, RuleEditsWhileDecisionsRun) {
  MainThread::SetMainThread();
  TMemoryMainForm form;
  SetMainForm(&form);
  // Rule 0 flips between "deny 10.0.0.1" and "allow 10.0.0.2"; rule 1 denies everyone.
  // A decision that saw a half-written rule 0 ("allow 10.0.0.1") would admit 10.0.0.1.
  ASSERT_EQ(NewAccessRestriction({.Name = "Flip",
                                  .OwnHost = "0.0.0.0",
                                  .OwnPort = "0",
                                  .RemHost = "10.0.0.1",
                                  .RemPort = "0",
                                  .Enable = "-1",
                                  .Allow = "0"}),
            0);
  ASSERT_EQ(NewAccessRestriction({.Name = "DenyAll",
                                  .OwnHost = "0.0.0.0",
                                  .OwnPort = "0",
                                  .RemHost = "0.0.0.0",
                                  .RemPort = "0",
                                  .Enable = "-1",
                                  .Allow = "0"}),
            1);
  form.SetSelected(TGrid::Access, 0);

  std::atomic<bool> stop{false};
  std::atomic<long> decisions{0}, wrong{0};
  std::vector<std::thread> deciders;
  for (int t = 0; t < 4; ++t) {
    deciders.emplace_back([&] {
      while (!stop.load()) {
        if (HaveAccess("0.0.0.0", "10.0.0.1", 1080, 5000)) ++wrong;
        ++decisions;
      }
    });
  }
  auto until = std::chrono::steady_clock::now() + 1500ms;
  int edits = 0, added = 0;
  while (std::chrono::steady_clock::now() < until) {
    bool even = edits % 2 == 0;
    ASSERT_TRUE(EditAccessRestriction(even ? "Flip" : "Flip2", {.Name = even ? "Flip2" : "Flip",
                                                                .OwnHost = "0.0.0.0",
                                                                .OwnPort = "0",
                                                                .RemHost = even ? "10.0.0.2" : "10.0.0.1",
                                                                .RemPort = "0",
                                                                .Enable = "-1",
                                                                .Allow = even ? "-1" : "0"}));
    ++edits;
    // New rules are appended while decisions scan the list (and may grow it in place).
    if (edits % 10 == 0) {
      ASSERT_GE(NewAccessRestriction({.Name = "Extra" + std::to_string(added),
                                      .OwnHost = "127.0.0.1",
                                      .OwnPort = std::to_string(added + 1),
                                      .RemHost = "127.0.0.1",
                                      .RemPort = "0"}),
                0);
      ++added;
      form.SetSelected(TGrid::Access, 0);
    }
  }
  stop = true;
  for (auto& t : deciders) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(decisions.load(), 1000);
  EXPECT_GT(edits, 100);
  EXPECT_EQ(Core().Rules().size(), static_cast<size_t>(2 + added));
  Kit::ClearRules();
  SetMainForm(nullptr);
}

TEST_F(RegistryRunning, RuleFlipsWhileRealConnectionsAreDecided) {
  // Clients from 127.0.0.2 greet a SOCKS 5 service while the main thread flips a rule
  // between deny and allow for them: each connection is either served or refused, and
  // the service's counters agree with what the clients saw.
  int port = Kit::FreeTcpPort();
  ASSERT_EQ(NewSocks("Guard", port), 0);
  ASSERT_EQ(NewAccessRestriction({.Name = "Flip",
                                  .OwnHost = "127.0.0.1",
                                  .OwnPort = std::to_string(port),
                                  .RemHost = "127.0.0.2",
                                  .RemPort = "0",
                                  .Enable = "-1",
                                  .Allow = "0"}),
            0);
  FForm.SetSelected(TGrid::Access, 0);
  FForm.StartStop();
  ASSERT_TRUE(Kit::ProxyListening(0));

  // The clients keep connecting until the main thread has made all its flips, so every
  // flip is seen by some decisions however fast or slow the machine is.
  constexpr int Clients = 4, MaxPerClient = 5000, Flips = 20;
  std::atomic<int> served{0}, refused{0}, finished{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < Clients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < MaxPerClient && !stop.load(); ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
          ::close(fd);
          continue;
        }
        const char hello[] = {5, 1, 0};
        (void)!::send(fd, hello, 3, MSG_NOSIGNAL);
        char reply[2] = {0, 0};
        ssize_t n = ::recv(fd, reply, 2, MSG_WAITALL);
        if (n == 2 && reply[0] == 5 && reply[1] == 0) {
          ++served;
        } else {
          ++refused;
        }
        ::close(fd);
      }
      ++finished;
      MainThread::Wake();
    });
  }
  for (int flip = 0; flip < Flips && finished.load() < Clients; ++flip) {
    bool allow = flip % 2 == 0;
    ASSERT_TRUE(EditAccessRestriction("Flip", {.Name = "Flip",
                                               .OwnHost = "127.0.0.1",
                                               .OwnPort = std::to_string(port),
                                               .RemHost = "127.0.0.2",
                                               .RemPort = "0",
                                               .Enable = "-1",
                                               .Allow = allow ? "-1" : "0"}));
    MainThread::WaitPumpingFor([&] { return finished.load() == Clients; }, std::chrono::milliseconds(5),
                               std::chrono::milliseconds(1));
  }
  stop = true;
  MainThread::WaitPumping([&] { return finished.load() == Clients; }, std::chrono::milliseconds(5));
  for (auto& t : clients) t.join();
  // Wait until every refused connection's drop and served connection's count is in.
  ASSERT_TRUE(Kit::PumpUntil(
      [&] {
        return Core().Proxies()[0]->OnTot().Value() + Core().Proxies()[0]->DropTot().Value() ==
               served.load() + refused.load();
      },
      10s));
  EXPECT_EQ(Core().Proxies()[0]->OnTot().Value(), served.load());
  EXPECT_EQ(Core().Proxies()[0]->DropTot().Value(), refused.load());
  EXPECT_GT(served.load(), 0);
  EXPECT_GT(refused.load(), 0);
  RecordProperty("served", served.load());
  RecordProperty("refused", refused.load());
}

}  // namespace

// ---- Failures that must not leave services running unseen ----

// A certificate file that does not load fails the start of the TLS service alone: the
// plain services before and after it listen, the window runs, Stop stops exactly what
// listens, and each Start starts each service once.
TEST_F(RegistryRunning, ACertificateThatDoesNotLoadFailsOneStartOnly) {
  std::ofstream(FDir.Path() + "/QuillmorDemo.crt") << "this is no certificate\n";
  const int p1 = Kit::FreeTcpPort(), p2 = Kit::FreeTcpPort(), p3 = Kit::FreeTcpPort();
  ASSERT_EQ(NewSocks("Plain1", p1), 0);
  ASSERT_EQ(NewProxyServer({.Name = "Tls", .Host = "127.0.0.1", .Port = std::to_string(p2), .Secure = "1"}), 1);
  ASSERT_EQ(NewSocks("Plain2", p3), 2);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t mark = Logged().size();
    FForm.StartStop();
    EXPECT_TRUE(FForm.MonitorTimerEnabled());
    EXPECT_TRUE(Reachable(p1));
    EXPECT_FALSE(Reachable(p2));
    EXPECT_TRUE(Reachable(p3));
    EXPECT_EQ(LoggedSince(mark), (Lines{"[Plain1] Started", "[Plain2] Started"}));
    size_t failed = 0;
    for (size_t i = mark; i < Logged().size(); ++i) failed += Logged()[i].rfind("[Tls] Start failed: ", 0) == 0;
    EXPECT_EQ(failed, 1u);
    const size_t stopMark = Logged().size();
    FForm.StartStop();
    EXPECT_FALSE(FForm.MonitorTimerEnabled());
    EXPECT_FALSE(Reachable(p1));
    EXPECT_FALSE(Reachable(p3));
    EXPECT_EQ(LoggedSince(stopMark), (Lines{"[Plain1] Stopped", "[Plain2] Stopped"}));
  }
}

// With the log file gone bad while the services run, Stop still stops every one of them,
// and a save still succeeds: the view tells of the log once.
TEST_F(RegistryRunning, AnUnwritableLogCutsNeitherAStopNorASave) {
  FForm.SetOption(TOption::Log, true);
  const int p1 = Kit::FreeTcpPort(), p2 = Kit::FreeTcpPort();
  ASSERT_EQ(NewSocks("One", p1), 0);
  ASSERT_EQ(NewSocks("Two", p2), 1);
  FForm.StartStop();
  ASSERT_TRUE(Reachable(p1));
  ASSERT_TRUE(Reachable(p2));
  CloseLog();
  fs::remove(FDir.Path() + "/Quillmor.log");
  fs::create_directory(FDir.Path() + "/Quillmor.log");
  const size_t mark = Logged().size();
  EXPECT_NO_THROW(FForm.StartStop());
  EXPECT_FALSE(FForm.MonitorTimerEnabled());
  EXPECT_FALSE(Reachable(p1));
  EXPECT_FALSE(Reachable(p2));
  EXPECT_EQ(LoggedSince(mark), (Lines{"[One] Stopped", "[Two] Stopped"}));
  EXPECT_NO_THROW(SaveSettings());
  EXPECT_NE(ReadFile(FDir.Path() + "/Quillmor.ini").find("[Two]\nType=Proxy\n"), std::string::npos);
  size_t reports = 0;
  for (size_t i = mark; i < Logged().size(); ++i)
    reports += Logged()[i].rfind("[Main] Unable to write log file: ", 0) == 0;
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(Logged().back(), "[Main] Settings saved");
}
