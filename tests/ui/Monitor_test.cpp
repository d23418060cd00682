// Start/Stop with real services on loopback, the monitor tick, Drop, and a picture of
// the window.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/Registry.h"
#include "core/Validators.h"
#include "tests/support/NetTestUtil.h"
#include "tests/support/ServiceWiring.h"
#include "tests/ui/UiFixture.h"

using namespace Kit;

namespace {

// Starts at column 1: header 0 holds the number of services, which does not change with the
// counters and is checked separately.
std::vector<std::string> CounterHeaders(TStringGrid& G) {
  std::vector<std::string> out;
  for (int c = 1; c < G.ColCount(); ++c) out.push_back(G.Header(c));
  return out;
}

// A loopback listener the SOCKS CONNECT goes to.
class TTarget {
public:
  TTarget() {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(FFd, 4);
    socklen_t len = sizeof a;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~TTarget() {
    if (FPeer >= 0) close(FPeer);
    close(FFd);
  }
  // Accepts while the main thread keeps running the services' hand-overs.
  bool Accept() {
    if (!Kit::PumpUntil([this] {
          pollfd p{FFd, POLLIN, 0};
          return poll(&p, 1, 0) > 0;
        }))
      return false;
    FPeer = accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
    return FPeer >= 0;
  }
  void Send(const std::string& AData) {
    ASSERT_EQ(send(FPeer, AData.data(), AData.size(), MSG_NOSIGNAL), (ssize_t)AData.size());
  }
  int Port() const { return FPort; }

private:
  int FFd = -1;
  int FPeer = -1;
  int FPort = 0;
};

// Runs AFn (a blocking client read) in a thread of its own while this, the main thread,
// keeps running the services' hand-overs: their connection threads log through it.
template <typename Fn>
auto OffMain(Fn&& AFn) -> decltype(AFn()) {
  std::optional<decltype(AFn())> result;
  Kit::RunPumping([&] { result = AFn(); }, std::chrono::seconds(60));
  return *result;
}

}  // namespace

class MonitorTest : public TUiFixture {};

TEST_F(MonitorTest, StartTickDropStopWithARealSocksService) {
  TMainForm& f = CreateForm();
  const int port = FreeTcpPort();
  ASSERT_GE(NewProxyServer({.Name = "Socks",
                            .Host = "127.0.0.1",
                            .Port = std::to_string(port),
                            .Five = "-1",
                            .Four = "0",
                            .HTTP = "0",
                            .Secure = "0",
                            .Enable = "-1"}),
            0);
  ASSERT_GE(NewProxyServer({.Name = "Off", .Host = "127.0.0.1", .Port = std::to_string(FreeTcpPort()), .Enable = "0"}),
            0);
  f.StartButton.clicked();
  ASSERT_TRUE(f.MonitorTimerEnabled());
  EXPECT_EQ(f.StartButton.get_label(), "Stop");
  EXPECT_TRUE(ProxyListening(0));
  EXPECT_FALSE(ProxyListening(1));
  EXPECT_TRUE(FErrors.empty());

  f.TabControl.set_current_page(3);
  TTarget target;
  Kit::TRawClient client("127.0.0.1", static_cast<uint16_t>(port));
  client.Send(std::string("\x05\x01\x00", 3));
  ASSERT_EQ(OffMain([&] { return client.Recv(2); }), std::string("\x05\x00", 2));
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req += static_cast<char>(target.Port() >> 8);
  req += static_cast<char>(target.Port() & 0xFF);
  client.Send(req);
  ASSERT_TRUE(target.Accept());
  ASSERT_EQ(OffMain([&] { return client.Recv(10); }).substr(0, 2), std::string("\x05\x00", 2));
  target.Send(std::string(1000, 'x'));
  ASSERT_EQ(OffMain([&] { return client.Recv(1000); }).size(), 1000u);
  ASSERT_TRUE(Kit::PumpUntil([&] { return Core().Proxies()[0]->TrafTot().Value() >= 1000; }));

  // Row of the disabled service is left alone; the enabled one shows its counters.
  f.MonitorStringGrid.SetCell(1, 1, "stale");
  f.MonitorTimerTimer();
  EXPECT_EQ(RowOf(f.MonitorStringGrid, 0),
            (std::vector<std::string>{"Socks", "1", "1", "0", ByteToSize(1000, true), ByteToSize(1000, false)}));
  EXPECT_EQ(f.MonitorStringGrid.Cell(1, 1), "stale");
  EXPECT_EQ(CounterHeaders(f.MonitorStringGrid),
            (std::vector<std::string>{"Online: 1", "Total: 1", "Drops: 0", "Traffic: " + ByteToSize(1000, true),
                                      "Total: " + ByteToSize(1000, false)}));
  EXPECT_EQ(Core().Proxies()[0]->TrafNow().Value(), 0);  // taken by the tick
  // The next tick shows the per-second count restarted.
  f.MonitorTimerTimer();
  EXPECT_EQ(f.MonitorStringGrid.Cell(4, 0), "0 B/s");

  // A tick on another tab changes nothing and keeps the per-second count.
  f.TabControl.set_current_page(4);
  target.Send(std::string(10, 'y'));
  ASSERT_EQ(OffMain([&] { return client.Recv(10); }).size(), 10u);
  ASSERT_TRUE(Kit::PumpUntil([&] { return Core().Proxies()[0]->TrafTot().Value() >= 1010; }));
  f.MonitorTimerTimer();
  EXPECT_EQ(f.MonitorStringGrid.Cell(5, 0), ByteToSize(1000, false));

  // Drop cuts the connection and counts it.
  f.TabControl.set_current_page(0);
  f.ProxyStringGrid.SetSelected(0);
  f.DropProxyButton.clicked();
  EXPECT_TRUE(OffMain([&] { return client.Closed(); }));
  ASSERT_TRUE(Kit::PumpUntil([&] { return Core().Proxies()[0]->OnNow().Value() == 0; }));
  f.TabControl.set_current_page(3);
  f.MonitorTimerTimer();
  EXPECT_EQ(f.MonitorStringGrid.Cell(1, 0), "0");
  EXPECT_EQ(f.MonitorStringGrid.Cell(3, 0), "1");
  EXPECT_TRUE(f.MonitorTimerEnabled());  // Drop leaves the running state alone

  // Stop: everything zero, also the disabled service's row; the name header stays.
  f.StartButton.clicked();
  EXPECT_FALSE(f.MonitorTimerEnabled());
  EXPECT_EQ(f.StartButton.get_label(), "Start");
  EXPECT_EQ(f.StatusLeft(), "00:00:00");
  EXPECT_FALSE(ProxyListening(0));
  for (int r = 0; r < 2; ++r) EXPECT_EQ(RowOf(f.MonitorStringGrid, r)[1], "0");
  EXPECT_EQ(RowOf(f.MonitorStringGrid, 0), (std::vector<std::string>{"Socks", "0", "0", "0", "0 B/s", "0 B"}));
  EXPECT_EQ(CounterHeaders(f.MonitorStringGrid),
            (std::vector<std::string>{"Online: 0", "Total: 0", "Drops: 0", "Traffic: 0 B/s", "Total: 0 B"}));
  EXPECT_EQ(f.MonitorStringGrid.Header(0), "Name: 2");
  EXPECT_TRUE(LogHas("[Socks] "));
}

TEST_F(MonitorTest, UptimeCountsFromStartAndAgainAfterStop) {
  TMainForm& f = CreateForm();
  ASSERT_GE(NewProxyServer({.Name = "Off", .Host = "127.0.0.1", .Port = "1", .Enable = "0"}), 0);
  f.StartButtonClick();
  Core().SetUptimeStart(std::chrono::system_clock::now() - std::chrono::hours(26) - std::chrono::minutes(3) -
                        std::chrono::seconds(5));
  f.MonitorTimerTimer();
  EXPECT_EQ(f.StatusLeft(), "01:02:03");
  // Only disabled services: the tick on the monitor tab sets the sums to zero.
  f.SetActiveTab(3);
  f.MonitorTimerTimer();
  EXPECT_EQ(CounterHeaders(f.MonitorStringGrid),
            (std::vector<std::string>{"Online: 0", "Total: 0", "Drops: 0", "Traffic: 0 B/s", "Total: 0 B"}));
  f.StartButtonClick();
  EXPECT_EQ(Core().UptimeStart(), std::nullopt);
  EXPECT_EQ(f.StatusLeft(), "00:00:00");
  f.StartButtonClick();
  EXPECT_TRUE(Core().UptimeStart().has_value());
  f.MonitorTimerTimer();
  EXPECT_EQ(f.StatusLeft(), "00:00:00");
}

TEST_F(MonitorTest, TimerTicksFromTheEventLoop) {
  TMainForm& f = CreateForm();
  ASSERT_GE(NewProxyServer({.Name = "Off", .Host = "127.0.0.1", .Port = "1", .Enable = "0"}), 0);
  f.StartButtonClick();
  Core().SetUptimeStart(std::chrono::system_clock::now() - std::chrono::minutes(61));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (f.StatusLeft() == "00:00:00" && std::chrono::steady_clock::now() < until)
    g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(f.StatusLeft(), "00:01:01");
}

TEST_F(MonitorTest, UpdateCheckRunsOnTheTickOnlyWhenSwitchedOn) {
  // The endpoint is a closed loopback port: the request fails at once, on the machine.
  TMainForm& f = CreateForm();
  ASSERT_GE(NewProxyServer({.Name = "Off", .Host = "127.0.0.1", .Port = "1", .Enable = "0"}), 0);
  f.StartButtonClick();
  f.MonitorTimerTimer();
  EXPECT_EQ(Core().FUpdate, TDateTime{});
  f.UpdateCheckBox.set_active(true);
  f.MonitorTimerTimer();
  EXPECT_NE(Core().FUpdate, TDateTime{});
}

TEST_F(MonitorTest, Screenshot) {
  TMainForm& f = CreateForm();
  ASSERT_NO_FATAL_FAILURE(AddPictureEntries());
  LogLine("[Main] Settings loaded");
  // Figures as a busy run shows them: three-digit counts fit, longer texts are cut with
  // an ellipsis (their tooltip has the whole text).
  const std::vector<std::vector<std::string>> figures = {{"200", "204", "3", "1.44 MB/s", "812.50 MB"},
                                                         {"0", "17", "0", "0 B/s", "1.20 GB"},
                                                         {"5", "1234567890", "0", "12.00 KB/s", "99.99 KB"}};
  ShowCounters(f.MonitorStringGrid, figures,
               {"Online: 205", "Total: 1234567911", "Drops: 3", "Traffic: 1.45 MB/s", "Total: 2.01 GB"});
  const std::string out = ScreenshotDir();
  ASSERT_EQ(g_mkdir_with_parents(out.c_str(), 0755), 0) << out;
  auto shoot = [&](Gtk::Window& W, const std::string& AName) {
    for (int i = 0; i < 20; ++i) {
      PumpGtk();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto win = W.get_window();
    ASSERT_TRUE(win);
    GdkPixbuf* pix = gdk_pixbuf_get_from_window(win->gobj(), 0, 0, win->get_width(), win->get_height());
    ASSERT_NE(pix, nullptr);
    EXPECT_GE(gdk_pixbuf_get_width(pix), 100);
    gdk_pixbuf_save(pix, (out + "/" + AName + ".png").c_str(), "png", nullptr, nullptr);
    g_object_unref(pix);
  };
  for (int tab = 0; tab < 6; ++tab) {
    f.TabControl.set_current_page(tab);
    shoot(f, "tab" + std::to_string(tab));
  }
  f.TabControl.set_current_page(0);
  f.EditProxyButtonClick();
  f.ProxyStringGrid.SetSelected(0);
  f.EditProxyButtonClick();
  shoot(*FProxy, "proxydialog");
  FProxy->CloseButtonClick();
  f.NewMapperButtonClick();
  shoot(*FMapper, "mapperdialog");
  FMapper->CloseButtonClick();
  f.NewAccessButtonClick();
  shoot(*FAccess, "accessdialog");
  FAccess->CloseButtonClick();
  // A message box as ShowErrorBox builds it, in the theme's own look.
  Gtk::MessageDialog box(f, "This action requires selected proxy server", false, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK,
                         true);
  box.set_title("Quillmor");
  box.show();
  shoot(box, "messagebox");
}

TEST_F(MonitorTest, AServiceThatCannotListenDoesNotKeepTheOthersFromStarting) {
  TMainForm& f = CreateForm();
  TTarget busy;  // holds the first service's port
  const int port = FreeTcpPort();
  ASSERT_GE(NewProxyServer({.Name = "Busy", .Host = "127.0.0.1", .Port = std::to_string(busy.Port())}), 0);
  ASSERT_GE(NewPortMapper({.Name = "Fwd",
                           .OwnHost = "127.0.0.1",
                           .OwnPort = std::to_string(port),
                           .MapHost = "127.0.0.1",
                           .MapPort = "9",
                           .TCP = "-1",
                           .UDP = "0"}),
            0);
  f.StartButton.clicked();
  EXPECT_TRUE(f.MonitorTimerEnabled());
  EXPECT_EQ(f.StartButton.get_label(), "Stop");
  EXPECT_FALSE(ProxyListening(0));
  EXPECT_TRUE(LogHas("] [Busy] Listen failed: "));
  EXPECT_TRUE(LogHas("] [Fwd] Started"));
  EXPECT_TRUE(FErrors.empty());
  f.StartButton.clicked();
  EXPECT_FALSE(f.MonitorTimerEnabled());
}

TEST_F(MonitorTest, TrafficHeaderIsTheSizeOfTheSumNotTheSumOfTexts) {
  TMainForm& f = CreateForm();
  const int portA = FreeTcpPort();
  const int portB = FreeTcpPort();
  ASSERT_GE(
      NewProxyServer(
          {.Name = "A", .Host = "127.0.0.1", .Port = std::to_string(portA), .Five = "-1", .Four = "0", .HTTP = "0"}),
      0);
  ASSERT_GE(
      NewProxyServer(
          {.Name = "B", .Host = "127.0.0.1", .Port = std::to_string(portB), .Five = "-1", .Four = "0", .HTTP = "0"}),
      0);
  f.StartButtonClick();
  f.SetActiveTab(3);
  struct TTunnel {
    TTarget Target;
    std::unique_ptr<Kit::TRawClient> Client;
  } tunnels[2];
  const int ports[2] = {portA, portB};
  const size_t sizes[2] = {1000, 2048};
  for (int i = 0; i < 2; ++i) {
    auto& t = tunnels[i];
    t.Client = std::make_unique<Kit::TRawClient>("127.0.0.1", static_cast<uint16_t>(ports[i]));
    t.Client->Send(std::string("\x05\x01\x00", 3));
    ASSERT_EQ(OffMain([&] { return t.Client->Recv(2); }), std::string("\x05\x00", 2));
    std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    req += static_cast<char>(t.Target.Port() >> 8);
    req += static_cast<char>(t.Target.Port() & 0xFF);
    t.Client->Send(req);
    ASSERT_TRUE(t.Target.Accept());
    ASSERT_EQ(OffMain([&] { return t.Client->Recv(10); }).size(), 10u);
    t.Target.Send(std::string(sizes[i], 'z'));
    ASSERT_EQ(OffMain([&] { return t.Client->Recv(sizes[i]); }).size(), sizes[i]);
    ASSERT_TRUE(Kit::PumpUntil([&] { return Core().Proxies()[i]->TrafTot().Value() >= (int64_t)sizes[i]; }));
  }
  f.MonitorTimerTimer();
  EXPECT_EQ(f.MonitorStringGrid.Cell(4, 0), ByteToSize(1000, true));
  EXPECT_EQ(f.MonitorStringGrid.Cell(4, 1), ByteToSize(2048, true));
  EXPECT_EQ(f.MonitorStringGrid.Header(4), "Traffic: " + ByteToSize(3048, true));
  EXPECT_EQ(f.MonitorStringGrid.Header(5), "Total: " + ByteToSize(3048, false));
  EXPECT_EQ(f.MonitorStringGrid.Header(1), "Online: 2");
  for (auto& t : tunnels) t.Client->Close();
  f.StartButtonClick();
}
