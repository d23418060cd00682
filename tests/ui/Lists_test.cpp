// The three lists and their edit dialogs: New/Edit/Delete/Drop, selection, the
// dialogs' protocol rules and their Save through the registries.
#include "core/Access.h"
#include "core/Registry.h"
#include "core/ServiceInterface.h"
#include "tests/ui/UiFixture.h"

using namespace Kit;

// Drives the proxy, mapper and access lists the way a user would: press a button on the main form,
// fill in the dialog, save, then compare every place the entry should appear. A successful Save
// passes from the dialog through the registry to the list, the grid row and the settings file, and
// proxies and mappers also get a row in the monitor grid. CreateForm must run first, because the
// tests reach the form and its dialogs through fixture members. Those dialogs are reused within a
// test, while the fixture gathers error messages and questions in FErrors and FQuestions and takes
// replies from FAnswers.
class ListsTest : public TUiFixture {
protected:
  // A new proxy server through the dialog, as the user enters it.
  void AddProxy(const std::string& AName, const std::string& AHost, int APort, int AProtocol = 0) {
    // The helper checks nothing itself. A refused save leaves the dialog open and a message in
    // FErrors, so callers must test FErrors or look the entry up afterwards.
    FForm->NewProxyButton.clicked();
    FProxy->NameEdit.set_text(AName);
    FProxy->SetHost(AHost);
    FProxy->PortNumberBox.SetValue(APort);
    FProxy->ProtocolComboBox.set_active(AProtocol);
    FProxy->SaveButton.clicked();
  }
};

TEST_F(ListsTest, NewProxyServerDefaultsAndSave) {
  TMainForm& f = CreateForm();
  f.NewProxyButton.clicked();
  TProxyDialog& d = *FProxy;
  ASSERT_TRUE(d.Showing());
  EXPECT_EQ(d.Caption(), "New proxy server");
  EXPECT_EQ(d.NameEdit.get_text(), "Proxy1");
  EXPECT_EQ(d.Host(), "");
  EXPECT_EQ(d.PortNumberBox.Text(), "1080");
  EXPECT_EQ(d.QueueNumberBox.Text(), "15");
  EXPECT_EQ(d.LimitNumberBox.Text(), "0");
  EXPECT_EQ(d.BufferNumberBox.Text(), "64");
  EXPECT_EQ(d.WaitNumberBox.Text(), "5");
  EXPECT_TRUE(d.EnableCheckBox.get_active());
  EXPECT_EQ(d.ProtocolComboBox.get_active_text(), "SOCKS5");
  EXPECT_EQ(d.EncryptComboBox.get_active_text(), "None");
  EXPECT_FALSE(d.PasswordEdit.get_visibility());
  EXPECT_EQ(d.NameEdit.get_max_length(), 30);
  EXPECT_EQ(d.UsernameEdit.get_max_length(), 50);
  EXPECT_EQ(d.PasswordEdit.get_max_length(), 50);
  // The local address list holds at least the wildcard and loopback addresses.
  auto model = d.HostComboEdit.get_model();
  EXPECT_GE(static_cast<int>(model->children().size()), 2);
  // The main window is locked while the dialog is open.
  EXPECT_FALSE(f.TabControl.get_sensitive());
  EXPECT_FALSE(f.StartButton.get_sensitive());

  d.SetHost("127.0.0.1");
  d.PortNumberBox.set_text("3128");
  d.UsernameEdit.set_text("alice");
  d.PasswordEdit.set_text("s3cret");
  d.EncryptComboBox.set_active(3);
  d.QueueNumberBox.set_text("20");
  d.LimitNumberBox.set_text("7");
  d.BufferNumberBox.set_text("128");
  d.WaitNumberBox.set_text("9");
  d.SaveButton.clicked();

  EXPECT_TRUE(FErrors.empty());
  EXPECT_FALSE(d.Showing());
  EXPECT_TRUE(f.TabControl.get_sensitive());
  EXPECT_TRUE(f.StartButton.get_sensitive());
  ASSERT_EQ(Core().Proxies().size(), 1u);
  IProxyServer& p = *Core().Proxies()[0];
  EXPECT_EQ(p.Name().Value(), "Proxy1");
  EXPECT_EQ(p.Port().Value(), 3128);
  EXPECT_EQ(p.User().Value(), "alice");
  EXPECT_EQ(p.Pass().Value(), "s3cret");
  EXPECT_EQ(p.Secure().Value(), 3);
  EXPECT_EQ(p.Queue().Value(), 20);
  EXPECT_EQ(p.Limit().Value(), 7);
  EXPECT_EQ(p.Buffer().Value(), 128);
  EXPECT_EQ(p.Wait().Value(), 9);
  EXPECT_EQ(RowOf(f.ProxyStringGrid, 0), (std::vector<std::string>{"Proxy1", "127.0.0.1", "3128", "SOCKS5", "Y"}));
  EXPECT_EQ(f.ProxyStringGrid.Selected(), 0);
  EXPECT_TRUE(f.EditProxyButton.get_sensitive());
  EXPECT_TRUE(f.DeleteProxyButton.get_sensitive());
  EXPECT_TRUE(f.DropProxyButton.get_sensitive());
  EXPECT_EQ(RowOf(f.MonitorStringGrid, 0), (std::vector<std::string>{"Proxy1", "0", "0", "0", "0 B/s", "0 B"}));
  EXPECT_EQ(f.MonitorStringGrid.Header(0), "Name: 1");
  const std::string ini = Kit::ReadFile(IniPath());
  EXPECT_NE(ini.find("[Proxy1]\nType=Proxy\nHost=127.0.0.1\nPort=3128\nUser=alice\n"), std::string::npos);
  EXPECT_TRUE(LogHas("] [Main] Settings saved"));
}

TEST_F(ListsTest, ProxyProtocolChoicesPassTheirFlags) {
  CreateForm();
  struct {
    int Index;
    bool Five, Four, HTTP;
    const char* Text;
  } cases[] = {{0, true, false, false, "SOCKS5"},
               {1, false, true, false, "SOCKS4"},
               {2, true, true, false, "SOCKS"},
               {3, false, false, true, "HTTPS"}};
  int port = 20000;
  for (auto& c : cases) {
    const std::string name = std::string("P") + c.Text;
    AddProxy(name, "127.0.0.1", ++port, c.Index);
    const int i = GetProxyServer(name);
    ASSERT_GE(i, 0) << c.Text;
    EXPECT_EQ(Core().Proxies()[i]->IsFive().Value(), c.Five) << c.Text;
    EXPECT_EQ(Core().Proxies()[i]->IsFour().Value(), c.Four) << c.Text;
    EXPECT_EQ(Core().Proxies()[i]->IsHTTP().Value(), c.HTTP) << c.Text;
    EXPECT_EQ(FForm->ProxyStringGrid.Cell(3, i), c.Text);
  }
  EXPECT_TRUE(FErrors.empty());
}

TEST_F(ListsTest, Socks4DisablesCredentialsButKeepsTheirTexts) {
  CreateForm();
  FForm->NewProxyButton.clicked();
  TProxyDialog& d = *FProxy;
  d.UsernameEdit.set_text("bob");
  d.PasswordEdit.set_text("pw");
  d.ProtocolComboBox.set_active(1);
  EXPECT_FALSE(d.UsernameLabel.get_sensitive());
  EXPECT_FALSE(d.UsernameEdit.get_sensitive());
  EXPECT_FALSE(d.PasswordEdit.get_sensitive());
  EXPECT_TRUE(d.PasswordLabel.get_sensitive());
  d.SetHost("127.0.0.1");
  d.SaveButton.clicked();
  ASSERT_EQ(Core().Proxies().size(), 1u);
  EXPECT_EQ(Core().Proxies()[0]->User().Value(), "bob");
  EXPECT_EQ(Core().Proxies()[0]->Pass().Value(), "pw");
  FForm->NewProxyButton.clicked();
  d.ProtocolComboBox.set_active(2);
  EXPECT_TRUE(d.UsernameEdit.get_sensitive());
}

TEST_F(ListsTest, RefusedSaveKeepsTheDialogOpenWithTheEnteredValues) {
  CreateForm();
  AddProxy("Web", "127.0.0.1", 8080);
  ASSERT_TRUE(FErrors.empty());
  struct {
    const char* Name;
    const char* Host;
    const char* Error;
  } cases[] = {{"   ", "127.0.0.1", "Proxy server name not specified"},
               {"QUILLMOR", "127.0.0.1", "Proxy server name is reserved: QUILLMOR"},
               {"Other", "localhost", "Invalid proxy server IP address specified: localhost"},
               {"WEB", "127.0.0.2", "Specified name conflicts with existing proxy server: Web"},
               {"Other", "0.0.0.0", "Specified port conflicts with existing proxy server: Web"}};
  for (auto& c : cases) {
    FErrors.clear();
    FForm->NewProxyButton.clicked();
    FProxy->NameEdit.set_text(c.Name);
    FProxy->SetHost(c.Host);
    FProxy->PortNumberBox.set_text("8080");
    FProxy->SaveButton.clicked();
    EXPECT_EQ(FErrors, std::vector<std::string>{c.Error});
    EXPECT_TRUE(FProxy->Showing()) << c.Error;
    EXPECT_EQ(FProxy->NameEdit.get_text(), c.Name);
    EXPECT_FALSE(FForm->TabControl.get_sensitive());
    EXPECT_EQ(Core().Proxies().size(), 1u);
  }
  // The close box, like Close, unlocks the window and saves nothing.
  GdkEventAny ev{};
  ev.type = GDK_DELETE;
  ev.window = FProxy->get_window() ? FProxy->get_window()->gobj() : nullptr;
  gtk_widget_event(GTK_WIDGET(FProxy->gobj()), reinterpret_cast<GdkEvent*>(&ev));
  EXPECT_FALSE(FProxy->Showing());
  EXPECT_TRUE(FForm->TabControl.get_sensitive());
  EXPECT_EQ(Core().Proxies().size(), 1u);
}

TEST_F(ListsTest, EditProxyServerFillsTheDialogAndRenames) {
  TMainForm& f = CreateForm();
  ASSERT_GE(NewProxyServer({.Name = "Web",
                            .Host = "127.0.0.1",
                            .Port = "8080",
                            .Five = "-1",
                            .Four = "-1",
                            .HTTP = "-1",
                            .User = "u",
                            .Pass = "p",
                            .Secure = "2",
                            .Enable = "0",
                            .Queue = "30",
                            .Limit = "4",
                            .Buffer = "32",
                            .Wait = "6"}),
            0);
  f.ProxyStringGrid.SetSelected(0);
  f.EditProxyButton.clicked();
  TProxyDialog& d = *FProxy;
  ASSERT_TRUE(d.Showing());
  EXPECT_EQ(d.Caption(), "Edit proxy server");
  EXPECT_EQ(d.NameEdit.get_text(), "Web");
  EXPECT_EQ(d.Host(), "127.0.0.1");
  EXPECT_EQ(d.PortNumberBox.Text(), "8080");
  EXPECT_EQ(d.UsernameEdit.get_text(), "u");
  EXPECT_EQ(d.PasswordEdit.get_text(), "p");
  EXPECT_EQ(d.QueueNumberBox.Text(), "30");
  EXPECT_EQ(d.LimitNumberBox.Text(), "4");
  EXPECT_EQ(d.BufferNumberBox.Text(), "32");
  EXPECT_EQ(d.WaitNumberBox.Text(), "6");
  EXPECT_FALSE(d.EnableCheckBox.get_active());
  EXPECT_EQ(d.EncryptComboBox.get_active_row_number(), 2);
  EXPECT_EQ(d.ProtocolComboBox.get_active_text(), "HTTPS");  // HTTP wins over both SOCKS flags

  d.NameEdit.set_text("web");
  d.ProtocolComboBox.set_active(2);
  d.SaveButton.clicked();
  EXPECT_TRUE(FErrors.empty());
  EXPECT_FALSE(d.Showing());
  EXPECT_EQ(GetProxyServer("Web"), -1);
  ASSERT_EQ(GetProxyServer("web"), 0);
  EXPECT_EQ(RowOf(f.ProxyStringGrid, 0), (std::vector<std::string>{"web", "127.0.0.1", "8080", "SOCKS", "N"}));
  EXPECT_EQ(f.MonitorStringGrid.Cell(0, 0), "web");
  EXPECT_NE(Kit::ReadFile(IniPath()).find("[web]\nType=Proxy\n"), std::string::npos);

  // A double click on a row edits it too.
  d.hide();
  f.ProxyStringGrid.View().row_activated(Gtk::TreeModel::Path("0"), *f.ProxyStringGrid.View().get_column(1));
  EXPECT_TRUE(d.Showing());
  EXPECT_EQ(d.Caption(), "Edit proxy server");
}

TEST_F(ListsTest, NoSelectionAndNotFoundMessages) {
  TMainForm& f = CreateForm();
  ASSERT_GE(NewProxyServer({.Name = "Web", .Host = "127.0.0.1", .Port = "8080"}), 0);
  ASSERT_GE(NewPortMapper(
                {.Name = "Fwd", .OwnHost = "127.0.0.1", .OwnPort = "9000", .MapHost = "127.0.0.1", .MapPort = "9001"}),
            0);
  ASSERT_GE(NewAccessRestriction(
                {.Name = "Lan", .OwnHost = "0.0.0.0", .OwnPort = "0", .RemHost = "127.0.0.2", .RemPort = "0"}),
            0);
  for (TStringGrid* g : {&f.ProxyStringGrid, &f.MapperStringGrid, &f.AccessStringGrid}) g->SetSelected(-1);
  struct {
    Gtk::Button* Button;
    const char* Error;
  } cases[] = {{&f.EditProxyButton, "This action requires selected proxy server"},
               {&f.DropProxyButton, "This action requires selected proxy server"},
               {&f.DeleteProxyButton, "This action requires selected proxy server"},
               {&f.EditMapperButton, "This action requires selected port mapper"},
               {&f.DropMapperButton, "This action requires selected port mapper"},
               {&f.DeleteMapperButton, "This action requires selected port mapper"},
               {&f.EditAccessButton, "This action requires selected access restriction"},
               {&f.DeleteAccessButton, "This action requires selected access restriction"}};
  for (auto& c : cases) {
    EXPECT_FALSE(c.Button->get_sensitive());
    FErrors.clear();
    // The handlers themselves, as a disabled button cannot be clicked.
    g_signal_emit_by_name(c.Button->gobj(), "clicked");
    EXPECT_EQ(FErrors, std::vector<std::string>{c.Error});
  }
  EXPECT_TRUE(FQuestions.empty());

  // A row whose name differs in case from every entry.
  f.ProxyStringGrid.SetCell(0, 0, "WEB");
  f.ProxyStringGrid.SetSelected(0);
  FErrors.clear();
  f.EditProxyButtonClick();
  f.DropProxyButtonClick();
  EXPECT_EQ(FErrors, (std::vector<std::string>{"Requested proxy server not found: WEB",
                                               "Requested proxy server not found: WEB"}));
  f.MapperStringGrid.SetCell(0, 0, "fwd");
  f.MapperStringGrid.SetSelected(0);
  f.AccessStringGrid.SetCell(0, 0, "LAN");
  f.AccessStringGrid.SetSelected(0);
  FErrors.clear();
  f.DeleteCheckBox.set_active(false);
  f.DeleteMapperButtonClick();
  f.EditAccessButtonClick();
  EXPECT_EQ(FErrors, (std::vector<std::string>{"Requested port mapper not found: fwd",
                                               "Requested access restriction not found: LAN"}));
  EXPECT_EQ(Core().Mappers().size(), 1u);
  EXPECT_FALSE(FMapper->Showing());
  EXPECT_FALSE(FAccess->Showing());
}

TEST_F(ListsTest, DeleteAskesUnlessSwitchedOffAndMovesRowsUp) {
  TMainForm& f = CreateForm();
  for (int i = 1; i <= 3; ++i) AddProxy("Proxy" + std::to_string(i), "127.0.0.1", 21000 + i);
  ASSERT_TRUE(FErrors.empty());
  ASSERT_EQ(f.ProxyStringGrid.RowCount(), 3);
  ASSERT_GE(NewPortMapper(
                {.Name = "Fwd", .OwnHost = "127.0.0.1", .OwnPort = "9000", .MapHost = "127.0.0.1", .MapPort = "9001"}),
            0);
  EXPECT_EQ(f.MonitorStringGrid.Header(0), "Name: 4");

  // Confirmation asked, answered No: nothing changes.
  f.ProxyStringGrid.SetSelected(1);
  FAnswers = {false};
  f.DeleteProxyButton.clicked();
  EXPECT_EQ(FQuestions, std::vector<std::string>{"Really delete?"});
  EXPECT_EQ(Core().Proxies().size(), 3u);
  EXPECT_EQ(f.ProxyStringGrid.RowCount(), 3);

  // Yes: the second row goes, the third moves up, every column included.
  FAnswers = {true};
  f.DeleteProxyButton.clicked();
  ASSERT_EQ(Core().Proxies().size(), 2u);
  EXPECT_EQ(Core().Proxies()[1]->Name().Value(), "Proxy3");
  ASSERT_EQ(f.ProxyStringGrid.RowCount(), 2);
  EXPECT_EQ(RowOf(f.ProxyStringGrid, 1), (std::vector<std::string>{"Proxy3", "127.0.0.1", "21003", "SOCKS5", "Y"}));
  EXPECT_EQ(f.MonitorStringGrid.RowCount(), 3);
  EXPECT_EQ(f.MonitorStringGrid.Cell(0, 1), "Proxy3");
  EXPECT_EQ(f.MonitorStringGrid.Header(0), "Name: 3");
  EXPECT_EQ(Kit::ReadFile(IniPath()).find("[Proxy2]"), std::string::npos);

  // New proposes a name from the row count, which may be taken.
  f.NewProxyButton.clicked();
  EXPECT_EQ(FProxy->NameEdit.get_text(), "Proxy3");
  FProxy->SetHost("127.0.0.1");
  FProxy->PortNumberBox.set_text("21009");
  FProxy->SaveButton.clicked();
  EXPECT_EQ(FErrors, std::vector<std::string>{"Specified name conflicts with existing proxy server: Proxy3"});
  FProxy->CloseButton.clicked();

  // Without confirmation: the last row goes without moving others.
  f.DeleteCheckBox.set_active(false);
  FQuestions.clear();
  f.ProxyStringGrid.SetSelected(1);
  f.DeleteProxyButton.clicked();
  EXPECT_TRUE(FQuestions.empty());
  ASSERT_EQ(f.ProxyStringGrid.RowCount(), 1);
  EXPECT_EQ(f.ProxyStringGrid.Cell(0, 0), "Proxy1");
  EXPECT_EQ(f.Selected(TGrid::Proxy), -1);
  EXPECT_FALSE(f.DeleteProxyButton.get_sensitive());

  f.MapperStringGrid.SetSelected(0);
  f.DeleteMapperButton.clicked();
  EXPECT_TRUE(Core().Mappers().empty());
  EXPECT_EQ(f.MapperStringGrid.RowCount(), 0);
  EXPECT_EQ(f.MonitorStringGrid.RowCount(), 1);
  EXPECT_EQ(f.MonitorStringGrid.Header(0), "Name: 1");
}

// Works on the grid alone, with no registry entries behind the rows. Each cell text names its
// origin, for example r2c3 for row 2, column 3, so a column left behind when rows move up is
// visible at once.
TEST_F(ListsTest, GridRowRemovalHelpers) {
  TMainForm& f = CreateForm();
  TStringGrid& g = f.MonitorStringGrid;
  g.SetRowCount(3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < g.ColCount(); ++c) g.SetCell(c, r, "r" + std::to_string(r) + "c" + std::to_string(c));
  f.RemoveNamedGridRow(g, "R1C0");  // case differs: nothing
  EXPECT_EQ(g.RowCount(), 3);
  f.RemoveNamedGridRow(g, "r0c0");
  ASSERT_EQ(g.RowCount(), 2);
  EXPECT_EQ(RowOf(g, 0), (std::vector<std::string>{"r1c0", "r1c1", "r1c2", "r1c3", "r1c4", "r1c5"}));
  EXPECT_EQ(RowOf(g, 1), (std::vector<std::string>{"r2c0", "r2c1", "r2c2", "r2c3", "r2c4", "r2c5"}));
  // This helper takes a row index instead of a name. After the first removal row 1 holds the r2
  // texts, so r1 is the one that stays.
  f.RemoveSelectedGridRow(g, 1);
  ASSERT_EQ(g.RowCount(), 1);
  EXPECT_EQ(g.Cell(0, 0), "r1c0");
  // The count must be 0 after all three calls, including the one that matched no row.
  EXPECT_EQ(g.UpdateDepth(), 0);
}

TEST_F(ListsTest, MapperDialogProtocolRulesAndSave) {
  TMainForm& f = CreateForm();
  f.NewMapperButton.clicked();
  TMapperDialog& d = *FMapper;
  ASSERT_TRUE(d.Showing());
  EXPECT_EQ(d.Caption(), "New port mapper");
  EXPECT_EQ(d.NameEdit.get_text(), "Mapper1");
  EXPECT_EQ(d.LocalPortNumberBox.Text(), "9000");
  EXPECT_EQ(d.RemotePortNumberBox.Text(), "9001");
  EXPECT_EQ(d.ProtocolComboBox.get_active_text(), "TCP");
  // The remote list is a copy of the local one.
  EXPECT_EQ(d.RemoteHostComboEdit.get_model()->children().size(), d.LocalHostComboEdit.get_model()->children().size());

  d.EncryptComboBox.set_active(2);
  d.ProtocolComboBox.set_active(1);  // UDP
  for (Gtk::Widget* w :
       std::initializer_list<Gtk::Widget*>{&d.QueueLabel, &d.QueueNumberBox, &d.LimitLabel, &d.LimitNumberBox,
                                           &d.WaitLabel, &d.WaitNumberBox, &d.EncryptLabel, &d.EncryptComboBox})
    EXPECT_FALSE(w->get_sensitive());
  EXPECT_TRUE(d.BufferLabel.get_sensitive());
  EXPECT_TRUE(d.BufferNumberBox.get_sensitive());
  EXPECT_EQ(d.EncryptComboBox.get_active_text(), "None");
  d.ProtocolComboBox.set_active(2);  // Both
  EXPECT_TRUE(d.QueueNumberBox.get_sensitive());
  EXPECT_TRUE(d.EncryptComboBox.get_sensitive());
  EXPECT_EQ(d.EncryptComboBox.get_active_text(), "None");

  d.SetLocalHost("127.0.0.1");
  d.SetRemoteHost("127.0.0.1");
  d.LocalPortNumberBox.set_text("9100");
  d.QueueNumberBox.set_text("3000");  // beyond the box's limit: held at 1000
  d.SaveButton.clicked();
  ASSERT_TRUE(FErrors.empty()) << FErrors[0];
  ASSERT_EQ(Core().Mappers().size(), 1u);
  IPortMapper& m = *Core().Mappers()[0];
  EXPECT_TRUE(m.IsTCP().Value());
  EXPECT_TRUE(m.IsUDP().Value());
  EXPECT_EQ(m.OwnPort().Value(), 9100);
  EXPECT_EQ(m.Queue().Value(), 1000);
  EXPECT_EQ(RowOf(f.MapperStringGrid, 0), (std::vector<std::string>{"Mapper1", "127.0.0.1", "9100", "Both", "Y"}));

  // Remote port refused by the check.
  f.NewMapperButton.clicked();
  d.SetLocalHost("127.0.0.1");
  d.SetRemoteHost("nowhere");
  d.SaveButton.clicked();
  EXPECT_EQ(FErrors.size(), 1u);
  EXPECT_TRUE(d.Showing());
  d.CloseButton.clicked();
  EXPECT_FALSE(d.Showing());
  EXPECT_TRUE(f.StartButton.get_sensitive());
}

TEST_F(ListsTest, EditUdpOnlyMapperShowsNoEncryption) {
  TMainForm& f = CreateForm();
  ASSERT_GE(NewPortMapper({.Name = "Dns",
                           .OwnHost = "127.0.0.1",
                           .OwnPort = "5353",
                           .MapHost = "127.0.0.1",
                           .MapPort = "53",
                           .TCP = "0",
                           .UDP = "-1",
                           .Secure = "3",
                           .Enable = "-1"}),
            0);
  ASSERT_GE(NewPortMapper({.Name = "Tls",
                           .OwnHost = "127.0.0.1",
                           .OwnPort = "8443",
                           .MapHost = "127.0.0.1",
                           .MapPort = "443",
                           .TCP = "-1",
                           .UDP = "0",
                           .Secure = "3",
                           .Enable = "-1"}),
            0);
  f.MapperStringGrid.SetSelected(0);
  f.EditMapperButton.clicked();
  TMapperDialog& d = *FMapper;
  EXPECT_EQ(d.Caption(), "Edit port mapper");
  EXPECT_EQ(d.ProtocolComboBox.get_active_text(), "UDP");
  EXPECT_EQ(d.EncryptComboBox.get_active_text(), "None");
  EXPECT_FALSE(d.EncryptComboBox.get_sensitive());
  EXPECT_EQ(d.RemoteHost(), "127.0.0.1");
  EXPECT_EQ(d.RemotePortNumberBox.Text(), "53");
  d.CloseButton.clicked();
  f.MapperStringGrid.SetSelected(1);
  f.EditMapperButton.clicked();
  EXPECT_EQ(d.ProtocolComboBox.get_active_text(), "TCP");
  EXPECT_EQ(d.EncryptComboBox.get_active_text(), "TLS 1.2");
  EXPECT_TRUE(d.EncryptComboBox.get_sensitive());
}

TEST_F(ListsTest, AccessDialogNewEditDelete) {
  TMainForm& f = CreateForm();
  f.NewAccessButton.clicked();
  TAccessDialog& d = *FAccess;
  ASSERT_TRUE(d.Showing());
  EXPECT_EQ(d.Caption(), "New access restriction");
  EXPECT_EQ(d.NameEdit.get_text(), "Access1");
  EXPECT_EQ(d.LocalPortNumberBox.Text(), "1080");
  EXPECT_EQ(d.RemotePortNumberBox.Text(), "0");
  EXPECT_EQ(d.ActionComboBox.get_active_text(), "Allow");
  d.SetLocalHost("0.0.0.0");
  d.SetRemoteHost("127.0.0.5");
  d.ActionComboBox.set_active(1);
  d.SaveButton.clicked();
  ASSERT_TRUE(FErrors.empty()) << FErrors[0];
  ASSERT_EQ(Core().Rules().size(), 1u);
  EXPECT_FALSE(Core().Rules()[0]->IsAllow().Value());
  EXPECT_TRUE(Core().Rules()[0]->IsEnable().Value());
  EXPECT_EQ(RowOf(f.AccessStringGrid, 0),
            (std::vector<std::string>{"Access1", "0.0.0.0", "1080", "127.0.0.5", "0", "N", "Y"}));
  EXPECT_FALSE(HaveAccess("0.0.0.0", "127.0.0.5", 1080, 5555));

  f.AccessStringGrid.SetSelected(0);
  f.EditAccessButton.clicked();
  EXPECT_EQ(d.Caption(), "Edit access restriction");
  EXPECT_EQ(d.ActionComboBox.get_active_text(), "Deny");
  EXPECT_EQ(d.RemoteHost(), "127.0.0.5");
  d.ActionComboBox.set_active(0);
  d.EnableCheckBox.set_active(false);
  d.NameEdit.set_text("Lan");
  d.SaveButton.clicked();
  ASSERT_TRUE(FErrors.empty()) << FErrors[0];
  EXPECT_EQ(RowOf(f.AccessStringGrid, 0),
            (std::vector<std::string>{"Lan", "0.0.0.0", "1080", "127.0.0.5", "0", "Y", "N"}));

  f.DeleteCheckBox.set_active(false);
  f.DeleteAccessButton.clicked();
  EXPECT_TRUE(Core().Rules().empty());
  EXPECT_EQ(f.AccessStringGrid.RowCount(), 0);
  EXPECT_EQ(Kit::ReadFile(IniPath()).find("[Lan]"), std::string::npos);
  EXPECT_TRUE(HaveAccess("0.0.0.0", "127.0.0.5", 1080, 5555));
}
