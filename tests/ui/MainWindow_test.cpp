// The main window: layout and texts, the log view, the exception hook, the settings
// tab, start-up options and the close path.
#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "core/Registry.h"
#include "core/TimeFormat.h"
#include "platform/MainThread.h"
#include "tests/ui/UiFixture.h"
#include "ui/Guard.h"

using namespace Kit;

namespace {
::testing::Environment* const GtkEnv = ::testing::AddGlobalTestEnvironment(new TGtkEnvironment);

// Returns the header texts from left to right, so one comparison of the result checks the number
// of columns, their texts and their order.
std::vector<std::string> Headers(TStringGrid& G) {
  std::vector<std::string> out;
  for (int c = 0; c < G.ColCount(); ++c) out.push_back(G.Header(c));
  return out;
}
// Column widths in the same order as Headers, so both can be compared with a plain list.
std::vector<int> Widths(TStringGrid& G) {
  std::vector<int> out;
  for (int c = 0; c < G.ColCount(); ++c) out.push_back(G.ColumnWidth(c));
  return out;
}
}  // namespace

class MainWindowTest : public TUiFixture {};

TEST_F(MainWindowTest, LayoutCaptionsAndInitialStates) {
  TMainForm& f = CreateForm();
  EXPECT_EQ(f.get_title().substr(0, 16), "Quillmor Demo - ");
  EXPECT_FALSE(f.get_resizable());
  EXPECT_EQ(f.FClient.get_allocated_width(), 681);
  EXPECT_EQ(f.FClient.get_allocated_height(), 496);
  EXPECT_EQ(f.StatusBar.get_allocated_height(), 22);
  EXPECT_EQ(f.StatusBar.get_allocation().get_y(), 474);
  EXPECT_EQ(f.LeftLabel.get_allocated_width(), 80);

  const std::vector<std::string> tabs = {"Proxy server",    "Port mapper",      "Access restriction",
                                         "Traffic monitor", "Settings manager", "About Quillmor"};
  ASSERT_EQ(f.TabControl.get_n_pages(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f.TabControl.get_tab_label_text(*f.TabControl.get_nth_page(i)), tabs[i]);
  EXPECT_EQ(f.ActiveTab(), 0);
  EXPECT_FALSE(Core().FMonitorShown.Value());

  EXPECT_EQ(Headers(f.ProxyStringGrid), (std::vector<std::string>{"Name", "Host", "Port", "Protocol", "Enable"}));
  EXPECT_EQ(Widths(f.ProxyStringGrid), (std::vector<int>{185, 190, 64, 64, 45}));
  EXPECT_TRUE(f.ProxyStringGrid.IsCheckColumn(4));
  EXPECT_EQ(Headers(f.MapperStringGrid), (std::vector<std::string>{"Name", "Host", "Port", "Protocol", "Enable"}));
  EXPECT_EQ(Headers(f.AccessStringGrid),
            (std::vector<std::string>{"Name", "Host", "Port", "Remote", "Port", "Allow", "Enable"}));
  EXPECT_EQ(Widths(f.AccessStringGrid), (std::vector<int>{128, 130, 70, 130, 70, 45, 45}));
  EXPECT_EQ(Headers(f.MonitorStringGrid),
            (std::vector<std::string>{"Name: 0", "Online: 0", "Total: 0", "Drops: 0", "Traffic: 0 B/s", "Total: 0 B"}));
  EXPECT_EQ(f.MonitorStringGrid.ColumnWidth(0), 119);
  for (TGrid g : {TGrid::Proxy, TGrid::Mapper, TGrid::Access, TGrid::Monitor}) {
    EXPECT_EQ(f.RowCount(g), 0);
    EXPECT_EQ(f.Selected(g), -1);
  }

  for (Gtk::Button* b : {&f.NewProxyButton, &f.NewMapperButton, &f.NewAccessButton}) {
    EXPECT_EQ(b->get_label(), "New");
    EXPECT_TRUE(b->get_sensitive());
  }
  for (Gtk::Button* b : {&f.EditProxyButton, &f.DeleteProxyButton, &f.DropProxyButton, &f.EditMapperButton,
                         &f.DeleteMapperButton, &f.DropMapperButton, &f.EditAccessButton, &f.DeleteAccessButton})
    EXPECT_FALSE(b->get_sensitive()) << b->get_label();
  EXPECT_EQ(f.StartButton.get_label(), "Start");
  EXPECT_FALSE(f.MonitorTimerEnabled());
  EXPECT_EQ(f.MonitorTimer.Interval(), 1000u);
  EXPECT_EQ(f.StatusLeft(), "00:00:00");
  EXPECT_EQ(f.ClearButton.get_label(), "<");
  EXPECT_EQ(HintOf(f.ClearButton), "Clear log");

  // Settings tab.
  struct {
    Gtk::CheckButton* Box;
    const char* Caption;
    bool Checked;
    bool Enabled;
  } checks[] = {
      {&f.StartCheckBox, "Start on run", false, true},     {&f.MinimizeCheckBox, "Minimize on run", false, true},
      {&f.HideCheckBox, "Hide on minimize", false, false}, {&f.TrayCheckBox, "Show tray icon", false, false},
      {&f.ExitCheckBox, "Confirm on exit", true, true},    {&f.DeleteCheckBox, "Confirm on delete", true, true},
      {&f.LogCheckBox, "Log to file", false, true},        {&f.HTTPSCheckBox, "Log HTTPS", false, true},
      {&f.ErrorCheckBox, "Log errors", false, true}};
  for (auto& c : checks) {
    EXPECT_EQ(c.Box->get_label(), c.Caption);
    EXPECT_EQ(c.Box->get_active(), c.Checked) << c.Caption;
    EXPECT_EQ(c.Box->get_sensitive(), c.Enabled) << c.Caption;
  }
  EXPECT_EQ(f.UpdateCheckBox.get_label(), "Update check");
  EXPECT_EQ(f.OptionGroupBox.get_label(), "Options");
  EXPECT_EQ(f.LogGroupBox.get_label(), "Logging");
  EXPECT_EQ(f.TimeEdit(), "hh:nn:ss.zzz");
  EXPECT_EQ(HintOf(f.TimeEditControl), "Time format");
  EXPECT_EQ(HintOf(f.HTTPSCheckBox), "Log HTTPS proxy requests");
  EXPECT_EQ(HintOf(f.ErrorCheckBox), "Log connection exceptions");
  EXPECT_EQ(f.SaveButton.get_label(), "Save");

  // About tab.
  EXPECT_EQ(f.ApplicationLabel.get_text(), "Quillmor Demo 0.0.5.0 x64");
  EXPECT_EQ(f.ZLibLabel.get_text(), "ZLib: 1.2.13");
  const std::string ossl = f.OSSLLabel.get_text();
  EXPECT_EQ(ossl.substr(0, 9), "OpenSSL: ");
  EXPECT_EQ(ossl.find("OpenSSL ", 9), std::string::npos);
  const std::string year = std::to_string(DecodeDateTime(std::chrono::system_clock::now()).Year);
  EXPECT_NE(std::string(f.CopyrightLabel.get_text()).find(year), std::string::npos);
  EXPECT_EQ(f.WebsiteButton.get_label(), "Web");
  EXPECT_EQ(HintOf(f.WebsiteButton), "Visit website");

  // No settings file: nothing loaded, nothing logged.
  EXPECT_EQ(f.LogText(), "");
  EXPECT_FALSE(f.IsStartingUp());
}

// The word goes only together with the space behind it and in exactly this case. "OpenSSL3.0" has
// no space and "openssl 3.0.15" has another case, so both stay whole behind the prefix, and an
// empty version leaves the bare prefix.
TEST(OpenSSLLabel, LeadingWordRemovedOnlyWhenExact) {
  struct {
    const char* In;
    const char* Out;
  } cases[] = {{"OpenSSL 3.0.15 3 Sep 2024", "OpenSSL: 3.0.15 3 Sep 2024"},
               {"openssl 3.0.15", "OpenSSL: openssl 3.0.15"},
               {"OpenSSL3.0", "OpenSSL: OpenSSL3.0"},
               {"LibreSSL 3.8", "OpenSSL: LibreSSL 3.8"},
               {"", "OpenSSL: "}};
  for (auto& c : cases) EXPECT_EQ(OpenSSLLabelText(c.In), c.Out) << c.In;
}

// A line break is put in front of a new line when the view already has text, not after it. The
// text therefore never ends in a break of the view's own, and the first line after a clear starts
// without one.
TEST_F(MainWindowTest, LogViewAppendsLinesAndDropsOnlyTrailingCrLf) {
  TMainForm& f = CreateForm();
  f.LogMemoLine("one");
  f.LogMemoLine("two\r\n");
  EXPECT_EQ(f.LogText(), "one\ntwo");
  f.LogMemoLine("three\n");
  // A lone LF is not the CR LF pair and stays. The next line then adds its own break, which gives
  // the empty line seen in "three\n\nfour\r" below.
  EXPECT_EQ(f.LogText(), "one\ntwo\nthree\n");
  f.LogMemoLine("four\r");
  EXPECT_EQ(f.LogText(), "one\ntwo\nthree\n\nfour\r");
  f.ClearButton.clicked();
  EXPECT_EQ(f.LogText(), "");
  f.LogMemoLine("after clear");
  EXPECT_EQ(f.LogText(), "after clear");
  // Not UTF-8: shown with replacement characters, not dropped.
  f.LogMemoLine("bad \xFF byte");
  // The byte FF cannot occur in UTF-8, and a GTK text buffer takes valid UTF-8 only. EF BF BD is
  // the encoded replacement character U+FFFD. The space after each escape matters in the source: a
  // following "b" would be read as another hex digit.
  EXPECT_NE(f.LogText().find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

TEST_F(MainWindowTest, LogViewKeepsTheMostRecentLinesAndEachLineCostsOnlyItself) {
  TMainForm& f = CreateForm();
  f.LogCheckBox.set_active(true);
  const int extra = 2500;
  for (int i = 0; i < TMainForm::MaxLogLines + extra; ++i) LogLine("line " + std::to_string(i));
  auto lines = [&f] {
    std::vector<std::string> out;
    std::stringstream in(f.LogText());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  std::vector<std::string> shown = lines();
  ASSERT_EQ(shown.size(), static_cast<size_t>(TMainForm::MaxLogLines));
  auto endsWith = [](const std::string& AText, const std::string& AEnd) {
    return AText.size() >= AEnd.size() && AText.compare(AText.size() - AEnd.size(), AEnd.size(), AEnd) == 0;
  };
  EXPECT_TRUE(endsWith(shown.front(), "] line " + std::to_string(extra))) << shown.front();
  EXPECT_TRUE(endsWith(shown.back(), "] line " + std::to_string(TMainForm::MaxLogLines + extra - 1))) << shown.back();
  // The log file is not the view: it keeps every line.
  const std::string file = Kit::ReadFile(FDir.Path() + "/Quillmor.log");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), TMainForm::MaxLogLines + extra);
  EXPECT_NE(file.find("] line 0\n"), std::string::npos);
  f.LogCheckBox.set_active(false);

  // At the limit a line adds itself and takes the oldest off the start: nothing else of
  // the text is touched (no rewrite of the whole view, also not by the CR LF step).
  auto buffer = f.LogMemo.get_buffer();
  long touched = 0;
  int erasedAtStart = 0;
  auto ins = buffer->signal_insert().connect(
      [&touched](const Gtk::TextIter&, const Glib::ustring& AText, int) { touched += AText.size(); }, false);
  auto era = buffer->signal_erase().connect(
      [&touched, &erasedAtStart](const Gtk::TextIter& AFrom, const Gtk::TextIter& ATo) {
        touched += ATo.get_offset() - AFrom.get_offset();
        if (AFrom.get_offset() == 0) ++erasedAtStart;
      },
      false);
  const std::string line = "[12:00:00.000] [Socks] Connected: 127.0.0.1:40000";
  for (int i = 0; i < 100; ++i) f.LogMemoLine(line + (i % 2 == 0 ? "\r\n" : ""));
  ins.disconnect();
  era.disconnect();
  EXPECT_EQ(erasedAtStart, 100);
  // Per line: the line, its break and CR LF in, the CR LF and one old line out.
  EXPECT_LE(touched, 100L * static_cast<long>(2 * (line.size() + 3) + 16));
  shown = lines();
  ASSERT_EQ(shown.size(), static_cast<size_t>(TMainForm::MaxLogLines));
  EXPECT_EQ(shown.back(), line);
  EXPECT_TRUE(endsWith(shown[shown.size() - 101], "] line " + std::to_string(TMainForm::MaxLogLines + extra - 1)));

  f.ClearButton.clicked();
  f.LogMemoLine("after clear");
  EXPECT_EQ(f.LogText(), "after clear");
}

TEST_F(MainWindowTest, LogViewEndsAtItsLastLineAlsoOnceOldLinesLeaveItsStart) {
  TMainForm& f = CreateForm();
  f.SetActiveTab(MonitorTabIndex);
  auto settle = [] {
    for (int i = 0; i < 5; ++i) {
      PumpGtk();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  settle();
  auto buffer = f.LogMemo.get_buffer();
  auto adjustment = f.LogMemoScroll.get_vadjustment();
  // Scrolled to the very end, and the last line's whole height is within the view.
  auto atEnd = [&](const std::string& AWhen) {
    Gdk::Rectangle visible;
    f.LogMemo.get_visible_rect(visible);
    int y = 0, height = 0;
    f.LogMemo.get_line_yrange(buffer->end(), y, height);
    EXPECT_LE(y + height, visible.get_y() + visible.get_height()) << AWhen;
    EXPECT_NEAR(adjustment->get_value(), adjustment->get_upper() - adjustment->get_page_size(), 0.5) << AWhen;
  };
  const std::string line = "[12:00:00.000] [Socks] Connected: 127.0.0.1:";
  int n = 0;
  // Lines as a busy service logs them: many between two redraws, then one or a few.
  for (int i = 0; i < TMainForm::MaxLogLines + 50; ++i) f.LogMemoLine(line + std::to_string(n++));
  settle();
  atEnd("after the view was filled");
  for (int burst : {1, 1, 1, 2, 3, 7, 1, 40, 1, 1}) {
    for (int i = 0; i < burst; ++i) f.LogMemoLine(line + std::to_string(n++));
    settle();
    atEnd("after " + std::to_string(burst) + " more at line " + std::to_string(n));
  }
  // Where the user scrolls to, the view stays until the next line.
  GdkEvent* e = gdk_event_new(GDK_SCROLL);
  e->scroll.window = static_cast<GdkWindow*>(g_object_ref(f.LogMemoScroll.get_window()->gobj()));
  e->scroll.send_event = TRUE;
  e->scroll.direction = GDK_SCROLL_UP;
  gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(GTK_WIDGET(f.LogMemoScroll.gobj()), e);
  gdk_event_free(e);
  adjustment->set_value(1000);
  settle();
  EXPECT_EQ(adjustment->get_value(), 1000);
  f.LogMemoLine(line + std::to_string(n++));
  settle();
  atEnd("after a line that came once the user had scrolled");
}

// Log lines written by worker threads have to be put into the GTK view by the main thread. This
// test runs the real event loop to see that they all arrive.
TEST_F(MainWindowTest, WorkerThreadLinesReachTheViewThroughTheHandOver) {
  TMainForm& f = CreateForm();
  constexpr int Threads = 4, Lines = 25;
  // Counts finished workers. The main thread reads it while they run, so it has to be atomic.
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < Threads; ++t)
    workers.emplace_back([t, &done] {
      for (int i = 0; i < Lines; ++i) LogLine("[W" + std::to_string(t) + "] line " + std::to_string(i));
      ++done;
    });
  // The GTK loop runs the hand-overs (the wake hook queues them there).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done.load() < Threads && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  // Joining comes after the loop. A worker waiting for its hand-over needs the main thread to keep
  // iterating, and a join placed earlier would block the very thread it waits for.
  for (auto& w : workers) w.join();
  ASSERT_EQ(done.load(), Threads);
  const std::string text = f.LogText();
  for (int t = 0; t < Threads; ++t)
    for (int i = 0; i < Lines; ++i)
      EXPECT_NE(text.find("] [W" + std::to_string(t) + "] line " + std::to_string(i)), std::string::npos);
  // 4 threads with 25 lines give 100 lines and 99 breaks between them. A lost or doubled line
  // changes this count, which the text searches above would not always notice.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), Threads * Lines - 1);
}

TEST_F(MainWindowTest, ExceptionsInHandlersAreLoggedWithTheSenderClass) {
  TMainForm& f = CreateForm();
  Guarded("TButton", [] { throw std::runtime_error("boom"); });
  Guarded(nullptr, [] { throw std::runtime_error("no sender"); });
  Guarded("", [] { throw 42; });
  EXPECT_TRUE(LogHas("] [TButton] Exception: boom"));
  EXPECT_TRUE(LogHas("] [Main] Exception: no sender"));
  EXPECT_TRUE(LogHas("] [Main] Exception: Unknown exception"));

  // A real handler failing: the settings cannot be written into a missing directory.
  Core().FAppPath = FDir.Path() + "/missing/";
  f.SaveButton.clicked();
  EXPECT_TRUE(LogHas("] [TButton] Exception: "));
  EXPECT_FALSE(LogHas("Settings saved"));
  Core().FAppPath = FDir.Path() + "/";
}

TEST_F(MainWindowTest, TimePatternPreviewAndCopy) {
  TMainForm& f = CreateForm();
  f.TimeEditControl.set_text("yyyy");  // the edit's change event runs TimeEditTyping
  const std::string year = std::to_string(DecodeDateTime(std::chrono::system_clock::now()).Year);
  EXPECT_EQ(f.TimeLabel.get_text(), year);
  EXPECT_EQ(Core().FTimeFormat.Value(), "yyyy");
  LogLine("[Main] stamped");
  EXPECT_TRUE(LogHas("[" + year + "] [Main] stamped"));
}

TEST_F(MainWindowTest, SwitchesAndMonitorTabReachTheThreadSafeCopies) {
  TMainForm& f = CreateForm();
  f.LogCheckBox.set_active(true);
  f.HTTPSCheckBox.set_active(true);
  f.ErrorCheckBox.set_active(true);
  EXPECT_TRUE(Core().FLogToFile.Value());
  EXPECT_TRUE(Core().FLogHTTPS.Value());
  EXPECT_TRUE(Core().FLogErrors.Value());
  f.SetOption(TOption::HTTPS, false);
  EXPECT_FALSE(Core().FLogHTTPS.Value());
  EXPECT_FALSE(f.Option(TOption::HTTPS));
  f.TabControl.set_current_page(3);
  EXPECT_TRUE(Core().FMonitorShown.Value());
  f.SetActiveTab(4);
  EXPECT_FALSE(Core().FMonitorShown.Value());
  f.SetActiveTab(9);  // no such tab: the current one stays
  EXPECT_EQ(f.ActiveTab(), 4);
}

TEST_F(MainWindowTest, SettingsAreLoadedAtCreationAndSavedByTheSaveButton) {
  WriteSettings(
      "[Quillmor]\nTop=40\nLeft=50\nPage=4\nTime=hh:nn\nStart=0\nExit=0\nDelete=0\nMinimize=0\nUpdate=0\n"
      "Log=0\nHTTPS=1\nError=1\n\n"
      "[Web]\nType=Proxy\nHost=127.0.0.1\nPort=3128\nHTTP=1\n\n"
      "[Fwd]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=9000\nMapHost=127.0.0.1\nMapPort=9001\nUDP=0\n\n"
      "[Lan]\nType=Access\nOwnHost=0.0.0.0\nOwnPort=0\nRemHost=127.0.0.2\nRemPort=0\nAllow=0\n\n"
      "[Bad]\nType=Proxy\nHost=nohost\nPort=1\n");
  TMainForm& f = CreateForm(true);
  EXPECT_EQ(f.ActiveTab(), 4);
  EXPECT_EQ(f.TimeEdit(), "hh:nn");
  EXPECT_EQ(Core().FTimeFormat.Value(), "hh:nn");
  EXPECT_FALSE(f.ExitCheckBox.get_active());
  EXPECT_FALSE(f.UpdateCheckBox.get_active());
  EXPECT_TRUE(Core().FLogHTTPS.Value());
  EXPECT_TRUE(Core().FLogErrors.Value());
  EXPECT_EQ(f.Top(), 40);
  EXPECT_EQ(f.Left(), 50);
  ASSERT_EQ(f.RowCount(TGrid::Proxy), 1);
  EXPECT_EQ(f.ProxyStringGrid.Cell(3, 0), "HTTPS");
  ASSERT_EQ(f.RowCount(TGrid::Mapper), 1);
  EXPECT_EQ(f.MapperStringGrid.Cell(3, 0), "TCP");
  ASSERT_EQ(f.RowCount(TGrid::Access), 1);
  EXPECT_EQ(f.AccessStringGrid.Cell(5, 0), "N");
  EXPECT_EQ(f.MonitorStringGrid.Header(0), "Name: 2");
  // The refused section was logged during start-up, not shown.
  EXPECT_TRUE(LogHas("] [Main] Invalid proxy server IP address specified: nohost"));
  EXPECT_TRUE(LogHas("] [Main] Settings loaded"));
  EXPECT_TRUE(FErrors.empty());

  f.TimeEditControl.set_text("hh:nn:ss");
  f.SaveButton.clicked();
  const std::string ini = Kit::ReadFile(IniPath());
  EXPECT_NE(ini.find("Page=4\n"), std::string::npos);
  EXPECT_NE(ini.find("Time=hh:nn:ss\n"), std::string::npos);
  EXPECT_NE(ini.find("[Web]\nType=Proxy\n"), std::string::npos);
  EXPECT_EQ(ini.find("[Bad]"), std::string::npos);
  EXPECT_TRUE(LogHas("] [Main] Settings saved"));
}

// A start caused by the settings differs from the button: with empty lists it still enters the
// running state and shows no error. The next test has the opposite case.
TEST_F(MainWindowTest, StartOnRunWithNothingConfiguredRunsSilently) {
  WriteSettings("[Quillmor]\nStart=1\nUpdate=0\n");
  TMainForm& f = CreateForm();
  EXPECT_TRUE(f.MonitorTimerEnabled());
  EXPECT_EQ(f.StartButton.get_label(), "Stop");
  EXPECT_TRUE(FErrors.empty());
  // The same handler starts and stops. It runs here in the running state, so it stops.
  f.StartButtonClick();
  EXPECT_FALSE(f.MonitorTimerEnabled());
  EXPECT_EQ(f.StartButton.get_label(), "Start");
}

TEST_F(MainWindowTest, StartWithEmptyListsIsRefused) {
  TMainForm& f = CreateForm();
  f.StatusBar.get_children();  // status bar exists
  f.StartButton.clicked();
  // Comparing the whole list also proves that exactly one message was shown.
  EXPECT_EQ(FErrors, std::vector<std::string>{"No servers to be started"});
  EXPECT_FALSE(f.MonitorTimerEnabled());
  EXPECT_EQ(f.StartButton.get_label(), "Start");
}

TEST_F(MainWindowTest, CloseAskedAndRefusedKeepsEverything) {
  TMainForm& f = CreateForm();
  ASSERT_GE(NewProxyServer({.Name = "P", .Host = "127.0.0.1", .Port = std::to_string(FreeTcpPort())}), 0);
  FAnswers = {false};
  EXPECT_FALSE(f.FormClose());
  EXPECT_EQ(FQuestions, std::vector<std::string>{"Really exit?"});
  EXPECT_TRUE(f.get_visible());
  EXPECT_EQ(Core().Proxies().size(), 1u);
  EXPECT_FALSE(Kit::FileExists(IniPath()));
}

TEST_F(MainWindowTest, CloseConfirmedStopsSavesAndFreesEverything) {
  TMainForm& f = CreateForm();
  const int port = FreeTcpPort();
  ASSERT_GE(NewProxyServer({.Name = "P", .Host = "127.0.0.1", .Port = std::to_string(port)}), 0);
  f.StartButtonClick();
  ASSERT_TRUE(f.MonitorTimerEnabled());
  f.LogCheckBox.set_active(true);
  FAnswers = {true};
  EXPECT_TRUE(f.FormClose());
  EXPECT_FALSE(f.get_visible());
  EXPECT_FALSE(f.MonitorTimerEnabled());
  EXPECT_TRUE(Core().Proxies().empty());
  const std::string ini = Kit::ReadFile(IniPath());
  EXPECT_NE(ini.find("[P]\nType=Proxy\nHost=127.0.0.1\nPort=" + std::to_string(port) + "\n"), std::string::npos);
  EXPECT_NE(ini.find("Log=1\n"), std::string::npos);
  EXPECT_FALSE(HaveLog());
  // Without the confirmation option no question is asked.
  FQuestions.clear();
  f.show();
  f.ExitCheckBox.set_active(false);
  EXPECT_TRUE(f.FormClose());
  EXPECT_TRUE(FQuestions.empty());
}

TEST_F(MainWindowTest, WebButtonOpensTheFixedAddress) {
  TMainForm& f = CreateForm();
  std::vector<std::string> opened;
  // The hook takes the place of the real opening, so no browser starts during the test and the
  // address can be compared.
  f.SetOpenUrlHook([&](const std::string& AUrl) { opened.push_back(AUrl); });
  f.WebsiteButton.clicked();
  EXPECT_EQ(opened, std::vector<std::string>{WebsiteAddress});
  EXPECT_EQ(std::string(WebsiteAddress).substr(0, 8), "https://");
}

TEST_F(MainWindowTest, HintsGoToTheStatusBarOnceShown) {
  TMainForm& f = CreateForm();
  // The tooltip query is how GTK asks a control for its hint; it shows no pop-up.
  gboolean popup = TRUE;
  // The arguments are the position 1,1, no keyboard mode and no tooltip object, so the handler
  // must not depend on having one. popup starts as TRUE, so a FALSE afterwards comes from the
  // handler.
  g_signal_emit_by_name(f.ClearButton.gobj(), "query-tooltip", 1, 1, FALSE, nullptr, &popup);
  EXPECT_FALSE(popup);
  EXPECT_EQ(f.StatusRight(), "Clear log");
}

TEST_F(MainWindowTest, UnreadableSettingsFileIsLoggedAndTheWindowStillWorks) {
  ASSERT_EQ(mkdir(IniPath().c_str(), 0700), 0);  // a directory cannot be read as the file
  TMainForm& f = CreateForm();
  EXPECT_TRUE(LogHas("] [TMainForm] Exception: "));
  EXPECT_FALSE(LogHas("Settings loaded"));
  EXPECT_FALSE(f.IsStartingUp());
  f.StartButton.clicked();
  EXPECT_EQ(FErrors, std::vector<std::string>{"No servers to be started"});
  // Closing does not write over what could not be read.
  f.ExitCheckBox.set_active(false);
  EXPECT_TRUE(f.FormClose());
  EXPECT_FALSE(LogHas("Settings saved"));
  const std::string log = f.LogText();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 0) << log;
  struct stat st {};
  EXPECT_EQ(stat(IniPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  rmdir(IniPath().c_str());
}

// A FIFO in the settings file's place held the window's creation in open() for ever; it
// is refused like an unreadable file: the window starts empty and closes without saving.
TEST_F(MainWindowTest, AFifoAsSettingsFileIsRefusedAndLeftAsItIs) {
  ASSERT_EQ(mkfifo(IniPath().c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  TMainForm& f = CreateForm();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(LogHas("] [TMainForm] Exception: Unable to read settings file " + IniPath() + ", not a regular file"))
      << f.LogText();
  EXPECT_FALSE(LogHas("Settings loaded"));
  EXPECT_FALSE(f.IsStartingUp());
  f.ExitCheckBox.set_active(false);
  EXPECT_TRUE(f.FormClose());
  EXPECT_FALSE(LogHas("Settings saved"));
  struct stat st {};
  EXPECT_EQ(lstat(IniPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  unlink(IniPath().c_str());
}

// Worker threads that hand over again the moment their closure has run (UDP mappers
// under a flood) leave the event loop its timers and its redraws.
TEST_F(MainWindowTest, AFloodOfHandOversLeavesTheWindowItsTimersAndRedraws) {
  TMainForm& f = CreateForm();
  std::atomic<int> draws{0}, ticks{0};
  // Returning false lets GTK go on with its normal drawing after the count.
  auto drawn = f.signal_draw().connect([&](const Cairo::RefPtr<Cairo::Context>&) {
    ++draws;
    return false;
  });
  // Asks for a redraw every 100 ms, so both counters depend on the loop still reaching its timers
  // and its drawing between the hand-overs. Returning true keeps the timer alive.
  auto timer = Glib::signal_timeout().connect(
      [&] {
        ++ticks;
        f.queue_draw();
        return true;
      },
      100);
  constexpr int Workers = 4;
  std::atomic<bool> stop{false};
  // Counts the workers still in their loop, so that the main thread knows how long it must go on
  // serving them.
  std::atomic<int> running{Workers};
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(6);  // bounds a loop that never returns
  std::vector<std::thread> workers;
  for (int i = 0; i < Workers; ++i)
    workers.emplace_back([&] {
      while (!stop.load() && std::chrono::steady_clock::now() < giveUp)
        MainThread::Synchronize([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
      --running;
    });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  // Taken before the workers are told to stop, so that ticks and redraws made while they finish
  // cannot improve the result.
  const int seenTicks = ticks.load(), seenDraws = draws.load();
  // A worker may still be waiting inside Synchronize, so the loop below keeps running hand-overs
  // until all have left, and only then are they joined. It does not block, since no event need
  // follow the last one.
  stop = true;
  while (running.load() > 0) g_main_context_iteration(nullptr, FALSE);
  for (auto& t : workers) t.join();
  // Both handlers refer to local variables of this test and must be gone before it returns.
  timer.disconnect();
  drawn.disconnect();
  // In 1.5 seconds a 100 ms timer can tick about 15 times. Asking for 5 ticks and 3 redraws leaves
  // room for a slow machine but fails when the loop is starved.
  EXPECT_GE(seenTicks, 5);
  EXPECT_GE(seenDraws, 3);
}

TEST_F(MainWindowTest, PositionCentredUnlessStoredAndKeptWhenTheFileHasNone) {
  // An options section without Top and Left keeps the centred placement.
  WriteSettings("[Quillmor]\nUpdate=0\n");
  TMainForm& f = CreateForm();
  for (int i = 0; i < 10; ++i) {
    PumpGtk();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto monitor = Gdk::Display::get_default()->get_monitor(0);
  Gdk::Rectangle area;
  monitor->get_workarea(area);
  EXPECT_NEAR(f.Left(), area.get_x() + (area.get_width() - 681) / 2, 2);
  EXPECT_NEAR(f.Top(), area.get_y() + (area.get_height() - 496) / 2, 2);
  f.SaveButton.clicked();
  const std::string ini = Kit::ReadFile(IniPath());
  EXPECT_NE(ini.find("Top=" + std::to_string(f.Top()) + "\nLeft=" + std::to_string(f.Left()) + "\n"),
            std::string::npos);
}

namespace {
// Answers the next message box that appears, and tells what it showed.
struct TBoxSeen {
  std::string Text;
  Gtk::Window* Parent = nullptr;
  // Stays 0 when the box has no default button; GTK's own response codes are negative, so the two
  // cannot be confused.
  int DefaultResponse = 0;
  bool Modal = false;
};
void AnswerNextBox(TBoxSeen& ASeen, int AResponse) {
  OnNextMessageBox([&ASeen, AResponse](Gtk::MessageDialog& ABox) {
    ASeen.Text = ABox.property_text().get_value();
    ASeen.Parent = ABox.get_transient_for();
    ASeen.Modal = ABox.get_modal();
    if (Gtk::Widget* def = ABox.get_default_widget())
      ASeen.DefaultResponse = gtk_dialog_get_response_for_widget(GTK_DIALOG(ABox.gobj()), def->gobj());
    ABox.response(AResponse);
  });
}
}  // namespace

TEST_F(MainWindowTest, RealMessageBoxesAreModalOverTheOpenDialog) {
  TMainForm& f = CreateForm();
  f.SetErrorBoxHook(nullptr);
  f.SetConfirmHook(nullptr);
  TBoxSeen seen;
  AnswerNextBox(seen, Gtk::RESPONSE_OK);
  f.StartButtonClick();  // nothing configured: the error box
  EXPECT_EQ(seen.Text, "No servers to be started");
  EXPECT_EQ(seen.Parent, &f);
  EXPECT_TRUE(seen.Modal);

  // A refusal while the proxy dialog is open belongs to the dialog.
  f.NewProxyButtonClick();
  FProxy->SetHost("no.such.host");
  TBoxSeen refused;
  AnswerNextBox(refused, Gtk::RESPONSE_OK);
  FProxy->SaveButtonClick();
  EXPECT_EQ(refused.Text, "Invalid proxy server IP address specified: no.such.host");
  EXPECT_EQ(refused.Parent, FProxy.get());
  FProxy->CloseButtonClick();

  // The exit question defaults to No; answering No keeps the window.
  TBoxSeen asked;
  AnswerNextBox(asked, Gtk::RESPONSE_NO);
  EXPECT_FALSE(f.FormClose());
  EXPECT_EQ(asked.Text, "Really exit?");
  EXPECT_EQ(asked.DefaultResponse, Gtk::RESPONSE_NO);
  EXPECT_TRUE(f.get_visible());
  TBoxSeen yes;
  AnswerNextBox(yes, Gtk::RESPONSE_YES);
  EXPECT_TRUE(f.FormClose());
  EXPECT_FALSE(f.get_visible());
  EXPECT_TRUE(Kit::FileExists(IniPath()));
}

// ---- The close path: once, whatever comes first ----

namespace {
const std::string ThreeEntries =
    "[Quillmor]\nUpdate=0\nLog=1\n"
    "[P]\nType=Proxy\nHost=127.0.0.1\nPort=%P\n"
    "[M]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=%M\nMapHost=127.0.0.1\nMapPort=9\n"
    "[A]\nType=Access\nOwnHost=0.0.0.0\nOwnPort=0\nRemHost=10.0.0.5\nRemPort=0\n";

std::string WithPorts(std::string AText) {
  for (const char* key : {"%P", "%M"}) AText.replace(AText.find(key), 2, std::to_string(FreeTcpPort()));
  return AText;
}

size_t Count(const std::string& AText, const std::string& APart) {
  size_t n = 0;
  for (size_t p = AText.find(APart); p != std::string::npos; p = AText.find(APart, p + 1)) ++n;
  return n;
}
}  // namespace

// The session ends (SIGTERM) while "Really exit?" is shown, and then Yes is answered: the
// session's end saved every entry, and the Yes does not save the emptied lists again.
TEST_F(MainWindowTest, TheSessionsEndDuringTheExitQuestionThenYesKeepsEveryEntry) {
  WriteSettings(WithPorts(ThreeEntries));
  TMainForm& f = CreateForm();
  f.StartButtonClick();
  f.SetConfirmHook([&f](const std::string&) {
    f.SessionEnd();
    return true;
  });
  EXPECT_TRUE(f.FormClose());
  EXPECT_FALSE(f.get_visible());
  EXPECT_TRUE(Core().Proxies().empty());
  const std::string ini = Kit::ReadFile(IniPath());
  for (const char* section : {"[P]\nType=Proxy\n", "[M]\nType=Mapper\n", "[A]\nType=Access\n"})
    EXPECT_NE(ini.find(section), std::string::npos) << section << ini;
  EXPECT_EQ(Count(Kit::ReadFile(FDir.Path() + "/Quillmor.log"), "] [Main] Settings saved\n"), 1u);
  EXPECT_TRUE(f.FormClose());  // nothing more happens
  EXPECT_EQ(Kit::ReadFile(IniPath()), ini);
}

// The real question box: the session's end closes it and the window in one go.
TEST_F(MainWindowTest, TheSessionsEndClosesTheRealExitQuestion) {
  WriteSettings(WithPorts(ThreeEntries));
  TMainForm& f = CreateForm();
  f.SetConfirmHook(nullptr);
  bool ended = false;
  OnNextMessageBox([&](Gtk::MessageDialog&) {
    ended = true;
    f.SessionEnd();
  });
  EXPECT_TRUE(f.FormClose());
  EXPECT_TRUE(ended);
  EXPECT_FALSE(f.get_visible());
  EXPECT_NE(Kit::ReadFile(IniPath()).find("[A]\nType=Access\n"), std::string::npos);
}

// A save that fails at the close is shown, and the window ends all the same.
TEST_F(MainWindowTest, ASaveThatFailsAtTheCloseIsShownAndTheWindowStillEnds) {
  WriteSettings(WithPorts(ThreeEntries));
  TMainForm& f = CreateForm();
  f.StartButtonClick();
  ASSERT_EQ(unlink(IniPath().c_str()), 0);
  ASSERT_EQ(mkdir(IniPath().c_str(), 0700), 0);  // cannot be replaced by the new file
  FAnswers = {true};
  EXPECT_TRUE(f.FormClose());
  EXPECT_FALSE(f.get_visible());
  EXPECT_FALSE(f.MonitorTimerEnabled());
  EXPECT_TRUE(Core().Proxies().empty());
  ASSERT_EQ(FErrors.size(), 1u);
  EXPECT_EQ(FErrors[0], "Unable to write settings file " + IniPath() + ": Is a directory");
  EXPECT_NE(Kit::ReadFile(FDir.Path() + "/Quillmor.log").find("] [Main] Unable to write settings file "),
            std::string::npos);
  rmdir(IniPath().c_str());
}

// ---- What the settings file cannot keep is refused where it is typed ----

TEST_F(MainWindowTest, TheProxyDialogRefusesLineBreaksAndBlankEdgedCredentials) {
  TMainForm& f = CreateForm();
  const struct {
    const char* Name;
    const char* Host;
    const char* User;
    const char* Pass;
    const char* Message;
  } cases[] = {
      {"Web\n", "127.0.0.1", "", "", "Proxy server name contains a line break"},
      {"Web", "127.0.0.1\n", "", "", "Invalid proxy server IP address specified: 127.0.0.1\n"},
      {"Web", "127.0.0.1", "admin", "secret\n", "Proxy server password contains a line break"},
      {"Web", "127.0.0.1", "ad\rmin", "secret", "Proxy server username contains a line break"},
      {"Web", "127.0.0.1", "admin", "   ", "Proxy server password begins or ends with a blank"},
      {"Web", "127.0.0.1", " admin", "secret", "Proxy server username begins or ends with a blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    FErrors.clear();
    f.NewProxyButtonClick();
    FProxy->NameEdit.set_text(c.Name);
    FProxy->SetHost(c.Host);
    FProxy->UsernameEdit.set_text(c.User);
    FProxy->PasswordEdit.set_text(c.Pass);
    FProxy->SaveButtonClick();
    EXPECT_EQ(FErrors, std::vector<std::string>{c.Message});
    EXPECT_TRUE(Core().Proxies().empty());
    EXPECT_TRUE(FProxy->Showing());
    FProxy->CloseButtonClick();
  }
  EXPECT_FALSE(Kit::FileExists(IniPath()));
}

TEST_F(MainWindowTest, ALineBreakPastedIntoTheTimePatternDoesNotStay) {
  TMainForm& f = CreateForm();
  f.TimeEditControl.set_text("hh:nn\n:ss");
  EXPECT_EQ(f.TimeEdit(), "hh:nn:ss");
  EXPECT_EQ(Core().FTimeFormat.Value(), "hh:nn:ss");
  EXPECT_EQ(FErrors, std::vector<std::string>{"Time format contains a line break"});
  f.SaveButton.clicked();  // the save that a line break used to stop for good
  EXPECT_NE(Kit::ReadFile(IniPath()).find("\nTime=hh:nn:ss\n"), std::string::npos);
}

// A name that is no UTF-8 in the file works everywhere a name works in the window.
TEST_F(MainWindowTest, ANameThatIsNoUtf8CanBeEditedDroppedAndDeleted) {
  WriteSettings(
      WithPorts("[Quillmor]\nUpdate=0\nDelete=0\n[Caf\xE9]\nType=Proxy\nHost=127.0.0.1\nPort=%P\n"
                "[M\xFF]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=%M\nMapHost=127.0.0.1\nMapPort=9\n"));
  TMainForm& f = CreateForm();
  const std::string cafe = "Caf\xEF\xBF\xBD";
  ASSERT_EQ(f.ProxyStringGrid.RowCount(), 1);
  EXPECT_EQ(f.ProxyStringGrid.Cell(0, 0), cafe);
  f.StartButtonClick();
  f.ProxyStringGrid.SetSelected(0);
  f.DropProxyButtonClick();
  f.EditProxyButtonClick();
  EXPECT_EQ(FProxy->NameEdit.get_text(), cafe);
  FProxy->SaveButtonClick();  // saved unchanged under the name it shows
  EXPECT_FALSE(FProxy->Showing());
  f.MapperStringGrid.SetSelected(0);
  f.DeleteMapperButtonClick();
  EXPECT_TRUE(FErrors.empty()) << FErrors[0];
  EXPECT_TRUE(Core().Mappers().empty());
  EXPECT_EQ(f.MonitorStringGrid.RowCount(), 1);
  f.DeleteProxyButtonClick();
  EXPECT_TRUE(FErrors.empty()) << FErrors[0];
  EXPECT_TRUE(Core().Proxies().empty());
  EXPECT_EQ(f.MonitorStringGrid.RowCount(), 0);
}
